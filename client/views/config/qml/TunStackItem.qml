import QtQuick
import Talvane.L10n

// The TUN stack; the other TUN members stay as they are.
SettingsOptionsItem {
    objectName: "TunStackItem"
    record: "patchVortaConfig"; path: "tun/stack"
    title: Texts.stackMode
    options: ["gvisor", "system", "mixed"]
}
