import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// The delete question of a landing proxy: Cancel (false), Delete (true).
CommonDialog {
    id: dialog
    objectName: "landingDeleteDialog"
    property string message
    title: Texts.delete
    Text {
        objectName: "landingDeleteText"
        width: parent.width
        leftPadding: 24
        rightPadding: 24
        text: dialog.message
        wrapMode: Text.Wrap
        font: Theme.bodyMedium
        color: Theme.textOnSurface
    }
    actions: [
        QQC.Button { objectName: "landingDeleteCancel"; flat: true; text: Texts.cancel; onClicked: dialog.closeWith(false) },
        ConfigButton { objectName: "landingDeleteConfirm"; text: Texts.delete; onClicked: dialog.closeWith(true) }
    ]
}
