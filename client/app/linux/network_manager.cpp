/*
 * Reads NetworkManager's state with asynchronous D-Bus property calls and signals when the
 * connections change. Kinds and GetSsid both start from ActiveConnections, which yields object
 * paths, and then ask for the properties of each path through Property. available_ selects between
 * this route and the fallback; it is set at construction and also whenever a later signal or reply
 * proves the service is there. A failed call becomes an invalid QVariant rather than an error, and
 * the callers turn that into an empty or default result.
 */
#include "client/app/linux/network_manager.hpp"

#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusVariant>

#include <qcoro/qcorodbus.h>

#include "client/common/local_ip.hpp"

namespace talvane::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManagerIface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kActiveIface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kApIface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kPropsIface = QStringLiteral("org.freedesktop.DBus.Properties");

ConnectivityKind KindOfType(const QString& type) {
  if (type == QLatin1String("802-11-wireless")) return ConnectivityKind::kWifi;
  if (type == QLatin1String("802-3-ethernet")) return ConnectivityKind::kEthernet;
  if (type == QLatin1String("gsm") || type == QLatin1String("cdma")) return ConnectivityKind::kMobile;
  if (type == QLatin1String("vpn") || type == QLatin1String("wireguard")) return ConnectivityKind::kVpn;
  // Also the result for an empty type, which is what a connection that vanished between listing
  // and query produces.
  return ConnectivityKind::kOther;
}

}  // namespace

std::string ConnectivityName(ConnectivityKind k) {
  switch (k) {
    case ConnectivityKind::kWifi: return "wifi";
    case ConnectivityKind::kEthernet: return "ethernet";
    case ConnectivityKind::kMobile: return "mobile";
    case ConnectivityKind::kVpn: return "vpn";
    case ConnectivityKind::kOther: return "other";
    case ConnectivityKind::kNone: return "none";
  }
  return "none";
}

NetworkMonitor::NetworkMonitor(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  auto* iface = bus_.interface();
  available_ = iface != nullptr && iface->isServiceRegistered(kService).value();
  // Subscribed even when the service is not registered yet, so a NetworkManager that starts later
  // is noticed through its first signal.
  bus_.connect(kService, kManagerPath, kPropsIface, QStringLiteral("PropertiesChanged"), this,
               SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
}

void NetworkMonitor::OnPropertiesChanged(const QString& iface, const QVariantMap& changed, const QStringList&) {
  // PropertiesChanged names the interface it concerns in its first argument; changes of other
  // interfaces on this object are ignored.
  if (iface != kManagerIface) return;
  available_ = true;
  for (const char* p : {"ActiveConnections", "PrimaryConnection", "State", "Connectivity"}) {
    if (changed.contains(QString::fromLatin1(p))) {
      // The parameter named changed hides the signal, hence this->. Returning right after means
      // one emission per message, even if several of the properties changed together.
      Q_EMIT this->changed();
      return;
    }
  }
}

// The strings are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by then.
QCoro::Task<QVariant> NetworkMonitor::Property(QString path, QString iface, QString name) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, path, kPropsIface, QStringLiteral("Get"));
  m << iface << name;
  QDBusMessage reply = co_await bus_.asyncCall(m, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return QVariant();
  // Get wraps its result in a D-Bus variant, so the value has to be unwrapped once more.
  co_return reply.arguments().first().value<QDBusVariant>().variant();
}

QCoro::Task<std::vector<QString>> NetworkMonitor::ActiveConnections() {
  std::vector<QString> out;
  QVariant v = co_await Property(kManagerPath, kManagerIface, QStringLiteral("ActiveConnections"));
  if (!v.isValid()) co_return out;
  available_ = true;
  // An array of object paths arrives still marshalled and has to be read out element by element.
  const QDBusArgument arg = v.value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusObjectPath p;
    arg >> p;
    out.push_back(p.path());
  }
  arg.endArray();
  co_return out;
}

QCoro::Task<std::vector<ConnectivityKind>> NetworkMonitor::Kinds() {
  std::vector<ConnectivityKind> kinds;
  if (!available_) {
    for (const auto& i : ListNetInterfaces()) {
      // With interface names alone to go by, whatever is not Wi-Fi is reported as Ethernet.
      ConnectivityKind k = i.IsWifi() ? ConnectivityKind::kWifi : ConnectivityKind::kEthernet;
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
  } else {
    std::vector<QString> active = co_await ActiveConnections();
    for (const QString& path : active) {
      QVariant type = co_await Property(path, kActiveIface, QStringLiteral("Type"));
      ConnectivityKind k = KindOfType(type.toString());
      // Kinds are listed once, in order of first appearance: two Ethernet connections and one
      // Wi-Fi give ethernet, wifi.
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
  }
  if (kinds.empty()) kinds.push_back(ConnectivityKind::kNone);
  co_return kinds;
}

QCoro::Task<std::optional<std::string>> NetworkMonitor::GetSsid() {
  if (!available_) co_return std::string(kUnknownSsid);
  std::vector<QString> active = co_await ActiveConnections();
  for (const QString& path : active) {
    QVariant type = co_await Property(path, kActiveIface, QStringLiteral("Type"));
    if (KindOfType(type.toString()) != ConnectivityKind::kWifi) continue;
    // For a Wi-Fi connection this property holds the access point's path; "/" is D-Bus's way of
    // saying there is none.
    QVariant ap = co_await Property(path, kActiveIface, QStringLiteral("SpecificObject"));
    const QString apPath = ap.value<QDBusObjectPath>().path();
    if (apPath.isEmpty() || apPath == QLatin1String("/")) continue;
    QVariant ssid = co_await Property(apPath, kApIface, QStringLiteral("Ssid"));
    const QByteArray bytes = ssid.toByteArray();
    if (!bytes.isEmpty()) co_return bytes.toStdString();
  }
  co_return std::nullopt;
}

}  // namespace talvane::app
