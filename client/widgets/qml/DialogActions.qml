import QtQuick
import QtQuick.Controls as QQC
import Talvane.L10n

// A dialog's buttons in the client's own texts, never the style's: confirm
// accepts `dialog` and, when asked for, cancel rejects it. Sized by its own
// buttons, never by the dialog it sits in.
Item {
    id: box
    property QQC.Dialog dialog
    property bool confirm: true
    property bool cancel: false
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8

    Row {
        id: row
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        QQC.Button {
            id: dialogCancel
            objectName: "dialogCancel"
            background: FlatButtonBackground { control: dialogCancel }
            visible: box.cancel
            flat: true
            text: Texts.cancel
            onClicked: box.dialog.reject()
        }
        QQC.Button {
            id: dialogConfirm
            objectName: "dialogConfirm"
            background: FlatButtonBackground { control: dialogConfirm }
            visible: box.confirm
            flat: true
            text: Texts.confirm
            onClicked: box.dialog.accept()
        }
    }
}
