// What the settings pages ask of C++: a field binding per settings item,
// the validators of their input dialogs (built from the field's label), the
// ports dialog's submit and reset, the hosts masking and the DNS reset.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

#include "client/viewkit/services.hpp"

namespace talvane::views::config {

// The validators; each gives the message to show, or "" for valid text.
// Empty text (blanks are text) gives emptyTip of the label.
QString EmptyError(const QString& label, const QString& text);
// Also text that is no whole number: numberTip of the label.
QString NumberError(const QString& label, const QString& text);
// A whole number, blanks around it allowed.
std::optional<int64_t> ParseWholeNumber(const QString& text);
// emptyTip, then urlTip unless it begins with http://, https:// or ftp://
// (lower case).
QString UrlError(const QString& label, const QString& text);
// emptyTip, numberTip, the range 1024..49151 (portTip), then
// portConflictTip when the trimmed text equals one of the others trimmed.
QString PortError(const QString& label, const QString& text, const QStringList& others);
// The guard interval: emptyTip, numberTip, then 5..600.
QString GuardIntervalError(const QString& text);

// The hosts page's masked forms.
QString MaskDomain(const QString& text);
QString MaskIp(const QString& text);

// The five ports in the dialog's order: mixed, port, SOCKS, redirect,
// transparent proxy.
inline constexpr int kPortCount = 5;
QStringList PortLabels();

class SettingsModel : public QObject {
  Q_OBJECT
  // The hosts are shown masked and read-only: the DNS override and the DNS
  // use-hosts flag are both on (the campus-network mode writes them).
  Q_PROPERTY(bool hostsMasked READ hostsMasked NOTIFY hostsMaskedChanged)
  // The remote configuration's test URL, trimmed; "" when there is none.
  Q_PROPERTY(QString remoteTestUrl READ remoteTestUrl NOTIFY testUrlChanged)
  Q_PROPERTY(QString effectiveTestUrl READ effectiveTestUrl NOTIFY testUrlChanged)
  Q_PROPERTY(QString defaultTestUrl READ defaultTestUrl CONSTANT)

 public:
  explicit SettingsModel(ViewServices s, QObject* parent = nullptr);

  bool hostsMasked() const;
  QString remoteTestUrl() const;
  QString effectiveTestUrl() const;
  QString defaultTestUrl() const;

  // A binding of one field of one settings record (see SettingField),
  // owned by the caller (QML's garbage collector).
  Q_INVOKABLE QObject* field(const QString& record, const QString& path);

  Q_INVOKABLE QString emptyError(const QString& label, const QString& text) const { return EmptyError(label, text); }
  Q_INVOKABLE QString numberError(const QString& label, const QString& text) const {
    return NumberError(label, text);
  }
  Q_INVOKABLE QString urlError(const QString& label, const QString& text) const { return UrlError(label, text); }
  Q_INVOKABLE QString guardIntervalError(const QString& text) const { return GuardIntervalError(text); }
  Q_INVOKABLE QString maskDomain(const QString& text) const { return MaskDomain(text); }
  Q_INVOKABLE QString maskIp(const QString& text) const { return MaskIp(text); }

  // The ports dialog. The current ports as decimal texts.
  Q_INVOKABLE QStringList portTexts() const;
  Q_INVOKABLE QStringList portLabels() const { return PortLabels(); }
  // The message under field i of texts, "" when it passes.
  Q_INVOKABLE QString portError(int index, const QStringList& texts) const;
  // Validates the shown fields (the first only, or all five with the extra
  // section open); when they pass and every text is a whole number, writes
  // all five in one copy of the patch. False when nothing was written.
  Q_INVOKABLE bool submitPorts(const QStringList& texts, bool extraOpen);
  // Mixed port 7892 and the other four 0, in one copy.
  Q_INVOKABLE void resetPorts();

  // The guard interval's accepted text, clamped to 5..600.
  Q_INVOKABLE bool writeGuardInterval(const QString& text);
  // The whole DNS section back to its defaults; the rest of the patch and
  // the override switch stay.
  Q_INVOKABLE void resetDns();

 Q_SIGNALS:
  void hostsMaskedChanged();
  void testUrlChanged();

 private:
  ViewServices s_;
  std::vector<state::Subscription> subs_;
};

}  // namespace talvane::views::config
