import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The daily check-in; only its buttons close it.
QQC.Dialog {
    id: dialog
    objectName: "checkinDialog"
    readonly property var model: Views.popups
    property string answer: ""
    property bool failed: false
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 340, 360)
    modal: true
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: dialog.title }
    closePolicy: QQC.Popup.NoAutoClose
    title: Texts.checkinTitle
    onOpened: { answer = ""; failed = false }

    Connections {
        target: dialog.model
        function onCheckinDone(text, ok) { dialog.answer = text; dialog.failed = !ok }
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        Text { Layout.alignment: Qt.AlignHCenter; text: "\u{1F381}"; font.pixelSize: 40 }
        Text {
            Layout.fillWidth: true
            text: Texts.checkinSubtitle
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: Theme.titleSmall
            color: Theme.textOnSurface
        }
        Text {
            Layout.fillWidth: true
            text: dialog.answer !== "" ? dialog.answer : Texts.checkinDesc
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: dialog.failed ? Theme.error : Theme.textOnSurfaceVariant
        }
        FilledButton {
            objectName: "checkinButton"
            Layout.fillWidth: true
            visible: dialog.answer === "" || dialog.failed
            enabled: !dialog.model.checkinRunning
            busy: dialog.model.checkinRunning
            text: Texts.checkinButton
            onClicked: dialog.model.checkIn()
        }
        QQC.Button {
            Layout.fillWidth: true
            flat: true
            text: dialog.answer !== "" && !dialog.failed ? Texts.checkinClose : Texts.checkinLater
            onClicked: dialog.close()
        }
    }
}
