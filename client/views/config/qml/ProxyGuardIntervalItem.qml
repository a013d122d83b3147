import QtQuick
import Talvane.L10n
import Talvane.Views.Models

// The guard's interval in seconds (5 to 600); drawn only while the guard is
// on. The accepted text, the unvalidated reset value included, is clamped
// into range when written.
SettingsInputItem {
    objectName: "ProxyGuardIntervalItem"
    readonly property QtObject guard: Views.settings.field("networkProps", "enableProxyGuard")
    visible: !!guard && guard.value === true
    record: "networkProps"; path: "proxyGuardDuration"; iconName: "shield"
    title: Texts.proxyGuardInterval
    subtitle: valueText + " " + Texts.seconds
    suffixText: Texts.seconds
    resetValue: "30"
    validator: function (t) { return Views.settings.guardIntervalError(t) }
    accept: function (t) { Views.settings.writeGuardInterval(t) }
}
