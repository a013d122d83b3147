import QtQuick
import Talvane.L10n

// The VPN switch; only stored.
SettingsSwitchItem {
    objectName: "VPNItem"
    record: "vpnProps"; path: "enable"
    title: "VPN"
    subtitle: Texts.vpnEnableDesc
}
