import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The checkout dialog: the QR code to scan (or the request to finish paying
// outside), the status of the last check, "Think again" and "I have paid".
ModalDialog {
    id: dialog
    objectName: "checkoutDialog"
    readonly property var model: Views.checkout
    readonly property bool qr: model.qrMode
    readonly property string qrImage: model.shown && qr ? model.qrImage(Theme.dark ? Theme.textOnSurface : "black",
                                                                       Theme.dark ? Theme.surface : "white") : ""

    function sync() { if (model.shown) { if (!opened) open() } else if (visible) close() }
    Component.onCompleted: sync()
    Connections { target: dialog.model; function onChanged() { dialog.sync() } }

    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 320, qr ? 360 : 400)
    height: Math.min(implicitHeight, qr ? 600 : 500, parent ? parent.height - 32 : 600)
    // Dark in either theme (the style's own dimming is light in the dark one).
    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
    closePolicy: QQC.Popup.NoAutoClose
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: (dialog.qr ? "\u25A6  " + Texts.scanCodeToPay : "\u{1F4B3}  " + Texts.paymentConfirmTitle) }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 12
        Rectangle {
            visible: dialog.qr
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 220; implicitHeight: 220
            radius: 8
            color: Theme.dark ? Theme.surface : "white"
            Image {
                objectName: "qrImage"
                anchors.fill: parent
                anchors.margins: 8
                visible: dialog.qrImage !== ""
                source: dialog.qrImage
                smooth: false
                fillMode: Image.PreserveAspectFit
            }
            Column {
                anchors.centerIn: parent
                visible: dialog.qrImage === ""
                spacing: 6
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; font.pixelSize: 32; color: Theme.error }
                Text { text: Texts.qrCodeGenerationFailed; font: Theme.bodyMedium; color: Theme.error }
            }
        }
        Rectangle {
            visible: !dialog.qr
            Layout.fillWidth: true
            implicitHeight: hint.implicitHeight + 20
            radius: 10
            color: Theme.alpha(Theme.primary, 20)
            Text {
                id: hint
                anchors.fill: parent
                anchors.margins: 10
                text: Texts.paymentConfirmDescription
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.textOnSurface
            }
        }
        // ---- status
        RowLayout {
            visible: dialog.model.checking
            Layout.alignment: Qt.AlignHCenter
            QQC.BusyIndicator { running: parent.visible; implicitWidth: 20; implicitHeight: 20 }
            Text { text: Texts.checkpaymentstatus; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
        }
        Rectangle {
            objectName: "checkoutStatus"
            visible: !dialog.model.checking && dialog.model.statusMessage !== ""
            Layout.fillWidth: true
            implicitHeight: 36
            radius: 8
            color: Theme.secondaryContainer
            Text { anchors.centerIn: parent; text: "\u24D8  " + dialog.model.statusMessage; font: Theme.bodySmall; color: Theme.textOnSecondaryContainer }
        }
        Text {
            visible: !dialog.model.checking && dialog.model.statusMessage === "" && dialog.qr
            Layout.fillWidth: true
            text: Texts.scancodetopay
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.bodySmall
            color: Theme.textOnSurfaceVariant
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            QQC.Button {
                objectName: "thinkAgainButton"
                Layout.fillWidth: true
                text: Texts.thinkAgain
                enabled: !dialog.model.checking
                onClicked: dialog.model.thinkAgain()
            }
            FilledButton {
                objectName: "iHavePaidButton"
                Layout.fillWidth: true
                text: dialog.model.countdown > 0 ? Texts.iHavePaidCountdown(dialog.model.countdown) : Texts.iHavePaid
                enabled: dialog.model.countdown <= 0 && !dialog.model.checking
                onClicked: dialog.model.confirm()
            }
        }
    }

    QuestionDialog {
        shown: dialog.model.askingCancel
        title: Texts.cancelOrderConfirm
        text: Texts.cancelOrderDesc
        returnText: Texts.confirmReturn
        confirmText: Texts.continueCancel
        onAnswered: (yes) => dialog.model.answerCancel(yes)
    }
}
