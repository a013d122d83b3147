// The dashboard's notice bar: the newest notice's text as plain text,
// scrolled from right to left without end; a tap opens the notice centre.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/notices.hpp"
#include "client/viewkit/page_made.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr double kMarqueeGap = 48;

// Every tag becomes one space, every run of white space one space.
QString StripHtml(const QString& text);
// The bar's text for a notice list (newest first): none hides the bar.
std::optional<QString> NoticeBarText(const std::vector<Json>& notices);
// One scroll cycle for a text of the given width: 35 ms per pixel of the
// text and its gap, held between 45 s and 3 min.
int MarqueeCycleMs(double textWidth);

// Made by the bar (NoticeBarModel {}) or with its services.
class NoticeBarModel : public PageMadeModel {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY textChanged)

 public:
  explicit NoticeBarModel(QObject* parent = nullptr) : PageMadeModel(parent) {}
  explicit NoticeBarModel(ViewServices s, QObject* parent = nullptr);
  ~NoticeBarModel() override;

  QString text() const { return text_.value_or(QString()); }
  bool shown() const { return !firstLoad_ && text_.has_value(); }

  // The bar is shown / goes.
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE int cycleMs(double textWidth) const { return MarqueeCycleMs(textWidth); }

  // A list arrived (none: its fetch failed).
  void ApplyNotices(const std::optional<std::vector<Json>>& notices);
  QCoro::Task<void> Load();
  // The client notices' value: loading changes nothing.
  void Follow(const panel::ClientNoticesValue& value);

 Q_SIGNALS:
  // Only when the text differs or on the first list.
  void textChanged();

 private:
  void TakeServices(const ViewServices& s) override { s_ = s; }
  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  std::optional<QString> text_;
  bool firstLoad_ = true;
  state::Subscription sub_;
};

}  // namespace talvane::views
