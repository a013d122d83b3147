import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The campus-network card: its switch, the chosen carrier line, and a long
// press that picks the line.
Rectangle {
    id: card
    objectName: "campusNetworkCard"
    // The card's own, made and gone with it.
    readonly property CampusNetworkModel model: CampusNetworkModel {}
    implicitHeight: 52
    radius: 14
    color: Theme.alpha(Theme.surfaceContainer, 220)
    border.color: Theme.alpha(Theme.outlineVariant, 160)

    Component.onCompleted: model.start()
    Component.onDestruction: model.stop()
    Connections {
        target: card.model
        function onMessage(text) { done.show(text) }
        function onFailed(text) { toast.show(text, false, "error") }
    }

    MouseArea {
        anchors.fill: parent
        onPressAndHold: operatorDialog.open()
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 8
        spacing: 8
        Text { text: "\u{1F3EB}"; font.pixelSize: 15; color: Theme.primary }
        Text {
            Layout.fillWidth: true
            // The room the chip and the switch leave, not the text's own width.
            Layout.preferredWidth: 0
            Layout.preferredHeight: card.height - 8
            text: Texts.campusNetworkMode
            // A long name takes two lines, then a smaller face, rather than being cut.
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            fontSizeMode: Text.Fit
            minimumPixelSize: 9
            font: Theme.style(13, Font.DemiBold)
            color: Theme.textOnSurface
        }
        Rectangle {
            objectName: "campusOperatorChip"
            visible: card.model.operatorLabel !== ""
            implicitWidth: chipText.implicitWidth + 12
            implicitHeight: chipText.implicitHeight + 4
            radius: 6
            color: Theme.primaryContainer
            Text {
                id: chipText
                anchors.centerIn: parent
                text: card.model.operatorLabel
                font: Theme.labelSmall
                color: Theme.textOnPrimaryContainer
            }
        }
        QQC.BusyIndicator {
            visible: card.model.busy
            running: visible
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        CommonSwitch {
            id: toggle
            objectName: "campusSwitch"
            checked: card.model.on
            enabled: !card.model.busy
            onToggled: {
                // The model's state decides what shows.
                checked = Qt.binding(function () { return card.model.on })
                if (!card.model.on) confirm.open()
                else card.model.disable()
            }
        }
    }

    ModalDialog {
        id: confirm
        objectName: "campusConfirm"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 40 : 320, 380)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.campusNetworkMode
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        header: DialogTitle { text: confirm.title }
        Text {
            width: confirm.availableWidth
            text: Texts.campusNetworkNote
            wrapMode: Text.Wrap
            font: Theme.style(14, Font.Bold)
            color: Theme.error
        }
        footer: QQC.DialogButtonBox {
            QQC.Button { text: Texts.cancel; flat: true; onClicked: confirm.close() }
            QQC.Button {
                text: Texts.confirm
                highlighted: true
                onClicked: { confirm.close(); card.model.enable() }
            }
        }
    }
    ModalDialog {
        id: operatorDialog
        objectName: "campusOperatorDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 40 : 320, 340)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: "选择运营商"
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        header: DialogTitle { text: operatorDialog.title }
        ColumnLayout {
            width: operatorDialog.availableWidth
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: "若当前节点无法连接，可尝试切换线路后重试。"
                wrapMode: Text.Wrap
                font: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
            }
            Repeater {
                model: card.model.operatorLabels
                QQC.RadioButton {
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    text: modelData
                    checked: index === card.model.operatorIndex
                    onClicked: { operatorDialog.close(); card.model.pickOperator(index) }
                }
            }
        }
    }
    ModalPopup {
        id: done
        objectName: "campusMessage"
        function show(text) { doneText.text = text; open(); closer.restart() }
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        closePolicy: QQC.Popup.NoAutoClose
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        contentItem: RowLayout {
            spacing: 10
            CommonIcon { iconName: "check"; size: 22; color: Theme.primary }
            Text {
                id: doneText
                Layout.maximumWidth: 280
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.textOnSurface
            }
        }
        Timer { id: closer; interval: 2000; onTriggered: done.close() }
    }
    Toast { id: toast; objectName: "campusToast"; overWindow: true; z: 20 }
}
