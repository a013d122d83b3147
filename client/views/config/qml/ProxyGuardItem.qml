import QtQuick
import Talvane.L10n

// Re-applies the system proxy periodically.
SettingsSwitchItem {
    objectName: "ProxyGuardItem"
    record: "networkProps"; path: "enableProxyGuard"
    title: Texts.proxyGuard
    subtitle: Texts.proxyGuardDesc
}
