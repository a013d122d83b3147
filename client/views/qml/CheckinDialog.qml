import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The daily check-in; only its buttons close it.
ModalDialog {
    id: dialog
    objectName: "checkinDialog"
    readonly property var model: Views.popups
    property string answer: ""
    property bool failed: false
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width * 0.82 : 340, 360)
    readonly property bool done: answer !== "" && !failed
    // Dark in either theme (the style's own dimming is light in the dark one).
    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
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
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 64; height: 64; radius: 32
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.primary }
                GradientStop { position: 1; color: Theme.alpha(Theme.primary, 170) }
            }
            Text {
                anchors.centerIn: parent
                text: dialog.done ? "\u2713" : "\u{1F381}"
                font.pixelSize: 30
                color: Theme.textOnPrimary
            }
        }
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
            visible: dialog.answer === ""
            text: Texts.checkinDesc
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
        }
        // The last attempt's answer: success on the primary container, a
        // failure on the error container.
        Rectangle {
            objectName: "checkinMessage"
            visible: dialog.answer !== ""
            Layout.fillWidth: true
            implicitHeight: messageRow.implicitHeight + 20
            radius: 12
            color: dialog.failed ? Theme.errorContainer : Theme.primaryContainer
            RowLayout {
                id: messageRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                CommonIcon {
                    iconName: dialog.failed ? "info" : "check"
                    size: 18
                    color: dialog.failed ? Theme.textOnErrorContainer : Theme.textOnPrimaryContainer
                }
                Text {
                    objectName: "checkinMessageText"
                    Layout.fillWidth: true
                    text: dialog.answer
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: dialog.failed ? Theme.textOnErrorContainer : Theme.textOnPrimaryContainer
                }
            }
        }
        FilledButton {
            objectName: "checkinButton"
            Layout.fillWidth: true
            visible: !dialog.done
            enabled: !dialog.model.checkinRunning
            busy: dialog.model.checkinRunning
            text: Texts.checkinButton
            onClicked: dialog.model.checkIn()
        }
        QQC.Button {
            Layout.fillWidth: true
            flat: true
            enabled: !dialog.model.checkinRunning
            text: dialog.done ? Texts.checkinClose : Texts.checkinLater
            onClicked: dialog.close()
        }
    }
}
