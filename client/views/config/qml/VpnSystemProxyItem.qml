import QtQuick
import Talvane.L10n

// The VPN's system-proxy switch; only stored.
SettingsSwitchItem {
    objectName: "VpnSystemProxyItem"
    record: "vpnProps"; path: "systemProxy"
    title: Texts.systemProxy
    subtitle: Texts.systemProxyDesc
}
