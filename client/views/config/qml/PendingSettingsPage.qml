import QtQuick
import Talvane.Widgets
import Talvane.L10n

// Stands in for a settings page whose screen this build does not carry.
BaseScaffold {
    id: pending
    objectName: "pendingSettingsPage"
    property string sheetType
    NullStatus {
        anchors.fill: parent
        label: Texts.nullTip(pending.title)
    }
}
