import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// The settings pages' message: selectable text, at most 200 high, with
// cancel (false) and confirm (true).
CommonDialog {
    id: dlg
    objectName: "settingsMessage"
    property string body: ""
    actions: [
        QQC.Button {
            objectName: "settingsMessageCancel"
            flat: true
            text: Texts.cancel
            onClicked: dlg.closeWith(false)
        },
        QQC.Button {
            objectName: "settingsMessageConfirm"
            flat: true
            text: Texts.confirm
            onClicked: dlg.closeWith(true)
        }
    ]
    Flickable {
        width: parent.width
        height: Math.min(bodyText.implicitHeight, 200)
        contentHeight: bodyText.implicitHeight
        clip: true
        TextEdit {
            id: bodyText
            objectName: "settingsMessageBody"
            width: parent.width
            leftPadding: 18
            rightPadding: 18
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            text: dlg.body
            font: Theme.bodyMedium
            color: Theme.textOnSurface
        }
    }
}
