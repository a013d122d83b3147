import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The subscription summary at the top of the dashboard's floating card:
// expiry, used traffic, the reset countdown and the buy or renew actions.
Item {
    id: card
    objectName: "subscriptionCard"
    readonly property var model: Views.subscriptionCard
    readonly property color toneColor: model.tone === "error" ? Theme.error
                                       : model.tone === "orange" ? "#FB8C00" : Theme.primary
    implicitHeight: model.loading ? 52 : model.errorText !== "" ? failure.implicitHeight : content.implicitHeight

    Component.onCompleted: model.start()
    Component.onDestruction: model.stop()
    Connections {
        target: card.model
        function onLoadingDialog(shown) { if (shown) loadingDialog.open(); else loadingDialog.close() }
        function onSnack(text, error) { toast.show(text, false, error ? "error" : "") }
    }

    // ---- loading
    RowLayout {
        objectName: "subscriptionLoading"
        visible: card.model.loading
        anchors.centerIn: parent
        spacing: 8
        QQC.BusyIndicator { running: parent.visible; Layout.preferredWidth: 18; Layout.preferredHeight: 18 }
        Text { text: Texts.loading; color: Theme.textOnSurfaceVariant; font: Theme.bodySmall }
    }

    // ---- failure
    RowLayout {
        id: failure
        objectName: "subscriptionFailure"
        visible: !card.model.loading && card.model.errorText !== ""
        width: parent.width
        spacing: 8
        CommonIcon { iconName: "error"; size: 18; color: Theme.error }
        Text {
            Layout.fillWidth: true
            text: Texts.loadUserInfoFailed
            color: Theme.textOnSurface
            font: Theme.bodySmall
            elide: Text.ElideRight
        }
        QQC.Button {
            objectName: "subscriptionRetry"
            text: Texts.retry
            flat: true
            onClicked: card.model.refreshData()
        }
    }

    // ---- content
    ColumnLayout {
        id: content
        objectName: "subscriptionContent"
        // Kept laid out while hidden, so that its rows are placed when it shows.
        readonly property bool shown: !card.model.loading && card.model.errorText === ""
        opacity: shown ? 1 : 0
        enabled: shown
        width: parent.width
        spacing: 6
        Item {
            Layout.fillWidth: true
            implicitHeight: Math.max(expiryRow.implicitHeight, usageRow.implicitHeight)
            Row {
                id: expiryRow
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u23F1"
                    font.pixelSize: 13
                    color: Theme.textOnSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: card.width >= 340
                    text: Texts.expirationTime
                    color: Theme.textOnSurfaceVariant
                    font: Theme.labelSmall
                }
                Rectangle {
                    objectName: "expiryChip"
                    anchors.verticalCenter: parent.verticalCenter
                    readonly property color tint: card.model.expiryWarning ? Theme.error : Theme.primary
                    width: expiryText.implicitWidth + 12
                    height: expiryText.implicitHeight + 4
                    radius: 6
                    color: Theme.alpha(tint, 30)
                    Text {
                        id: expiryText
                        objectName: "expiryText"
                        anchors.centerIn: parent
                        text: card.model.expiry
                        color: parent.tint
                        font: Theme.style(11, Font.DemiBold)
                    }
                }
            }
            Row {
                id: usageRow
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u{1F4CA}"
                    font.pixelSize: 13
                    color: Theme.textOnSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: card.width >= 340
                    text: Texts.alreadyTraffic
                    color: Theme.textOnSurfaceVariant
                    font: Theme.labelSmall
                }
                Text {
                    objectName: "usageText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.model.usage
                    color: Theme.textOnSurface
                    font: Theme.style(11, Font.DemiBold)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 6
                radius: 3
                color: Theme.alpha(card.toneColor, 40)
                Rectangle {
                    objectName: "usageBar"
                    width: parent.width * card.model.ratio
                    height: parent.height
                    radius: 3
                    color: card.toneColor
                }
            }
            Text {
                objectName: "percentText"
                text: card.model.percent
                color: card.toneColor
                font: Theme.style(11, Font.DemiBold)
            }
        }
        Text {
            objectName: "resetLine"
            visible: card.model.resetLine !== ""
            Layout.fillWidth: true
            text: "\u23F2 " + card.model.resetLine
            color: Theme.textOnSurfaceVariant
            font: Theme.bodySmall
            elide: Text.ElideRight
        }
        QQC.Button {
            id: nextPeriod
            objectName: "nextPeriodButton"
            visible: card.model.nextPeriodButton
            enabled: !card.model.advancing
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            background: Rectangle {
                radius: 10
                color: "transparent"
                border.color: Theme.outline
            }
            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: 6
                    QQC.BusyIndicator {
                        visible: card.model.advancing
                        running: visible
                        width: 16
                        height: 16
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        visible: !card.model.advancing
                        text: "\u21BB"
                        color: Theme.primary
                        font: Theme.labelLarge
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        width: Math.min(implicitWidth, nextPeriod.width - 60)
                        text: Texts.advanceNextPeriod
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.primary
                        font: Theme.labelLarge
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            onClicked: advanceDialog.open()
        }
        QQC.Button {
            id: action
            objectName: "subscriptionAction"
            visible: card.model.actionButton
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            readonly property string look: card.model.actionLook
            scale: pressed ? 0.95 : 1.0
            Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
            background: Rectangle {
                radius: 12
                color: action.look === "warning" ? Theme.errorContainer
                       : action.look === "outlined" ? "transparent" : Theme.primaryContainer
                border.color: action.look === "outlined" ? Theme.outlineVariant : "transparent"
            }
            contentItem: Text {
                objectName: "subscriptionActionText"
                text: (card.model.actionIcon === "cart" ? "\u{1F6D2} "
                       : card.model.actionIcon === "refresh" ? "\u21BB " : "\u27F3 ") + card.model.actionText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                font: Theme.labelLarge
                color: action.look === "warning" ? Theme.textOnErrorContainer
                       : action.look === "outlined" ? Theme.textOnSurface : Theme.textOnPrimaryContainer
            }
            onClicked: card.model.tapAction()
        }
    }

    ModalDialog {
        id: advanceDialog
        objectName: "advanceNextPeriodDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 40 : 320, 400)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.advanceNextPeriodTitle
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        header: DialogTitle { text: advanceDialog.title }
        contentItem: QQC.ScrollView {
            implicitHeight: Math.min(messageText.implicitHeight, 240)
            clip: true
            Text {
                id: messageText
                width: advanceDialog.availableWidth
                text: Texts.advanceNextPeriodMessage
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.textOnSurface
            }
        }
        footer: QQC.DialogButtonBox {
            QQC.Button {
                text: Texts.cancel
                flat: true
                onClicked: advanceDialog.close()
            }
            QQC.Button {
                objectName: "confirmAdvanceNextPeriod"
                text: Texts.confirmAdvanceNextPeriod
                highlighted: true
                onClicked: { advanceDialog.close(); card.model.advanceNextPeriod() }
            }
        }
    }
    ModalPopup {
        id: loadingDialog
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        closePolicy: QQC.Popup.NoAutoClose
        contentItem: ColumnLayout {
            spacing: 12
            QQC.BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: loadingDialog.visible }
            Text { text: Texts.gettingPlanInfo; color: Theme.textOnSurface; font: Theme.bodyMedium }
        }
    }
    Toast { id: toast; objectName: "subscriptionToast"; overWindow: true; z: 20 }
}
