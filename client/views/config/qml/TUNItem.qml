import QtQuick
import Talvane.L10n

// The user's wish for the TUN device; the core update asks for the rights
// it needs, so the core may keep it off while this shows on.
SettingsSwitchItem {
    objectName: "TUNItem"
    record: "patchVortaConfig"; path: "tun/enable"
    title: Texts.tun
    subtitle: Texts.tunDesc
}
