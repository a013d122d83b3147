// The network as NetworkManager reports it over D-Bus: the kinds of the
// active connections and the name of the Wi-Fi network in use. Without
// NetworkManager the kinds come from the interface names and the Wi-Fi name
// is "unknown".
#pragma once

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace talvane::app {

enum class ConnectivityKind { kWifi, kEthernet, kMobile, kVpn, kOther, kNone };
std::string ConnectivityName(ConnectivityKind k);

inline constexpr const char* kUnknownSsid = "unknown";

class NetworkMonitor : public QObject {
  Q_OBJECT

 public:
  explicit NetworkMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

  // Whether NetworkManager answers on the bus.
  bool Available() const { return available_; }
  // The kinds of the active connections ({kNone} when there is none).
  QCoro::Task<std::vector<ConnectivityKind>> Kinds();
  // The SSID of the active Wi-Fi connection; "unknown" without
  // NetworkManager, none when no Wi-Fi connection is active.
  QCoro::Task<std::optional<std::string>> GetSsid();

 Q_SIGNALS:
  // NetworkManager's set of active connections (or their state) changed.
  void changed();

 private Q_SLOTS:
  void OnPropertiesChanged(const QString& iface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  QCoro::Task<QVariant> Property(QString path, QString iface, QString name);
  QCoro::Task<std::vector<QString>> ActiveConnections();
  QDBusConnection bus_;
  bool available_ = false;
};

}  // namespace talvane::app
