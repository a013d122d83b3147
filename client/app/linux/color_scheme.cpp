/*
 * Merges two sources into one brightness: portal_ wins while it holds a preference, otherwise the
 * palette callback decides. The first Read and later SettingChanged signals both end in Take,
 * which replaces portal_ and emits changed(). The event filter reports palette changes, but only
 * while portal_ is empty, since they cannot alter Current() otherwise.
 */
#include "client/app/linux/color_scheme.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>

#include "client/models/common_print.hpp"

namespace talvane::app {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Read answers a variant inside a variant; the signal one level less.
QVariant Unwrapped(QVariant v) {
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
    v = qvariant_cast<QDBusVariant>(v).variant();
  return v;
}

}  // namespace

SystemColorScheme::SystemColorScheme(QDBusConnection bus, std::function<Brightness()> palette, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), palette_(std::move(palette)) {
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  // Without a bus the palette is the only source, which is why the event filter is installed
  // before this return.
  if (!bus_.isConnected()) return;
  // From any sender: a portal that starts later is heard too.
  if (!bus_.connect(QString(), kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QDBusMessage))))
    CommonPrint::Instance().Log("desktop portal settings not followed: " + bus_.lastError().message().toStdString(),
                                LogLevel::kWarning);
  // Sent after subscribing, so that a change made around the time of the read is still announced.
  QDBusMessage read = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  // Asynchronous, so a slow or absent portal does not hold up the constructor for the 2000 ms
  // limit. The watcher is a child of this object and goes away with it.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    // The watcher is still emitting its signal, so it is deleted later from the event loop and
    // stays valid for the lines below.
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      CommonPrint::Instance().Log("no desktop portal colour scheme: " + reply.errorMessage().toStdString());
      return;
    }
    Take(reply.arguments().first());
  });
}

SystemColorScheme::~SystemColorScheme() {
  // The application object may already be gone by now, as in the constructor it may not exist yet.
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

Brightness SystemColorScheme::Current() const {
  if (portal_) return *portal_;
  return palette_ ? palette_() : Brightness::kLight;
}

void SystemColorScheme::onSettingChanged(const QDBusMessage& signal) {
  const QVariantList args = signal.arguments();
  // The signal also announces other settings. The size is tested first, so the indexes are valid.
  if (args.size() != 3 || args[0].toString() != kAppearance || args[1].toString() != kColorScheme) return;
  Take(args[2]);
}

void SystemColorScheme::Take(const QVariant& value) {
  // 1 prefers dark, 2 prefers light, anything else states no preference.
  const uint scheme = Unwrapped(value).toUInt();
  // Starts empty, so a 0, or a value that is no number and converts to 0, clears an earlier
  // preference and hands the choice back to the palette.
  std::optional<Brightness> next;
  if (scheme == 1) next = Brightness::kDark;
  if (scheme == 2) next = Brightness::kLight;
  portal_ = next;
  CommonPrint::Instance().Log("desktop colour scheme " + std::to_string(scheme));
  // Emitted even when the preference stays the same, so listeners have to compare Current()
  // themselves.
  Q_EMIT changed();
}

bool SystemColorScheme::eventFilter(QObject* watched, QEvent* event) {
  // Only the application's own palette change; every widget gets one too.
  if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance() && !portal_)
    Q_EMIT changed();
  // The base class returns false, so the event still reaches its target.
  return QObject::eventFilter(watched, event);
}

}  // namespace talvane::app
