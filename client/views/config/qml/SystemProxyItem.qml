import QtQuick
import Talvane.L10n

// Sets the machine's proxy to the client while the proxy runs.
SettingsSwitchItem {
    objectName: "SystemProxyItem"
    record: "networkProps"; path: "systemProxy"
    title: Texts.systemProxy
    subtitle: Texts.systemProxyDesc
}
