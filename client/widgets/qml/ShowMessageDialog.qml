import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// The common confirmation: a title (tip unless given), the message
// (selectable, scrolling within 200 high) and Cancel (false) and Confirm
// (true). Shown through Modal.showCommonDialog; a tap outside gives none.
CommonDialog {
    id: dialog
    property string message
    title: Texts.tip

    Flickable {
        width: Math.min(parent.width, 300)
        height: Math.min(messageText.implicitHeight, 200)
        contentHeight: messageText.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        TextEdit {
            id: messageText
            objectName: "messageText"
            width: parent.width
            text: dialog.message
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font: Theme.bodyMedium
            color: Theme.textOnSurface
        }
    }

    actions: [
        QQC.Button {
            objectName: "cancelButton"
            flat: true
            text: Texts.cancel
            onClicked: dialog.closeWith(false)
        },
        QQC.Button {
            objectName: "confirmButton"
            flat: true
            text: Texts.confirm
            onClicked: dialog.closeWith(true)
        }
    ]
}
