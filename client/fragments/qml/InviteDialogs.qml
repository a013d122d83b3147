import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The invite page's dialogs: an invite code's QR code, the withdrawal
// application and the transfer to the balance. Each follows the model.
Item {
    id: dialogs
    required property InviteModel model

    component ModelDialog: ModalDialog {
        id: d
        property bool shown: false
        onShownChanged: if (shown) open(); else close()
        Component.onCompleted: if (shown) open()
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        closePolicy: QQC.Popup.NoAutoClose
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    }

    ModelDialog {
        id: qr
        objectName: "inviteQrDialog"
        shown: dialogs.model.qrCode !== ""
        width: Math.min(300, parent ? parent.width - 32 : 300)
        readonly property color frame: Theme.dark ? Theme.surfaceContainerHighest : "white"
        readonly property color ink: Theme.dark ? "white" : "black"
        readonly property string image: shown ? dialogs.model.qrImage(ink, frame) : ""
        header: DialogTitle { text: Texts.qrcode }
        ColumnLayout {
            width: qr.availableWidth
            spacing: 12
            Rectangle {
                objectName: "inviteQrSquare"
                Layout.alignment: Qt.AlignHCenter
                width: 232; height: 232
                radius: 12
                color: qr.image !== "" ? qr.frame : Theme.errorContainer
                border.color: Theme.outlineVariant
                Image {
                    objectName: "inviteQrImage"
                    anchors.centerIn: parent
                    visible: qr.image !== ""
                    source: qr.image
                    width: 232; height: 232
                    smooth: false
                }
                Column {
                    visible: qr.image === ""
                    anchors.centerIn: parent
                    spacing: 8
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; font.pixelSize: 32; color: Theme.error }
                    Text { width: 200; text: Texts.qrCodeGenerationFailed; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter; font: Theme.bodySmall; color: Theme.textOnErrorContainer }
                }
            }
            Text {
                Layout.fillWidth: true
                text: Texts.scanQrCodeOrSaveImage
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                QQC.Button { Layout.fillWidth: true; text: Texts.cancel; onClicked: dialogs.model.closeQr() }
                FilledButton {
                    objectName: "saveQrButton"
                    Layout.fillWidth: true
                    text: "\u2193 " + Texts.save
                    onClicked: dialogs.model.saveQr(qr.ink, qr.frame)
                }
            }
        }
    }

    ModelDialog {
        id: withdraw
        objectName: "withdrawDialog"
        shown: dialogs.model.withdrawOpen
        width: Math.min(380, parent ? parent.width - 32 : 380)
        header: DialogTitle { text: Texts.withdraw }
        ColumnLayout {
            width: withdraw.availableWidth
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: Texts.currentCommissionBalance + ":" + dialogs.model.commissionBalance
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.textOnSurface
            }
            Text { text: Texts.collectionMethod; font: Theme.labelMedium; color: Theme.textOnSurfaceVariant }
            QQC.ComboBox {
                objectName: "methodBox"
                Layout.fillWidth: true
                model: dialogs.model.withdrawMethods
                currentIndex: dialogs.model.methodIndex
                onActivated: (i) => dialogs.model.methodIndex = i
            }
            QQC.TextField {
                objectName: "accountField"
                Layout.fillWidth: true
                placeholderText: Texts.collectionAccount
                text: dialogs.model.account
                onTextEdited: dialogs.model.account = text
            }
            Text {
                objectName: "accountError"
                visible: dialogs.model.accountError !== ""
                text: dialogs.model.accountError
                font: Theme.bodySmall
                color: Theme.error
            }
            QQC.ProgressBar { Layout.fillWidth: true; visible: dialogs.model.withdrawSubmitting; indeterminate: true }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                QQC.Button { Layout.fillWidth: true; text: Texts.cancel; enabled: !dialogs.model.withdrawSubmitting; onClicked: dialogs.model.cancelWithdraw() }
                FilledButton {
                    objectName: "confirmWithdrawButton"
                    Layout.fillWidth: true
                    text: Texts.confirmWithdraw
                    enabled: !dialogs.model.withdrawSubmitting
                    onClicked: dialogs.model.confirmWithdraw()
                }
            }
        }
    }

    ModelDialog {
        id: transfer
        objectName: "transferDialog"
        shown: dialogs.model.transferOpen
        width: Math.min(380, parent ? parent.width - 32 : 380)
        header: DialogTitle { text: Texts.transferToBalance }
        ColumnLayout {
            width: transfer.availableWidth
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: Texts.currentCommissionBalance + ":" + dialogs.model.commissionBalance
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.textOnSurface
            }
            RowLayout {
                Layout.fillWidth: true
                Text { text: dialogs.model.symbol; font: Theme.style(18, Font.Bold); color: Theme.textOnSurface }
                QQC.TextField {
                    objectName: "transferAmountField"
                    Layout.fillWidth: true
                    placeholderText: Texts.amountToTransfer
                    text: dialogs.model.amount
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    onTextEdited: dialogs.model.amount = text
                }
            }
            QQC.ProgressBar { Layout.fillWidth: true; visible: dialogs.model.transferSubmitting; indeterminate: true }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                QQC.Button { Layout.fillWidth: true; text: Texts.cancel; enabled: !dialogs.model.transferSubmitting; onClicked: dialogs.model.cancelTransfer() }
                FilledButton {
                    objectName: "confirmTransferButton"
                    Layout.fillWidth: true
                    text: Texts.confirmTransfer
                    enabled: !dialogs.model.transferSubmitting
                    onClicked: dialogs.model.confirmTransfer()
                }
            }
        }
    }
}
