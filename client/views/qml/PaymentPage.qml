import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Paying one order: its amounts, the payment methods with their fees, the
// pay button and the instructions; the questions before giving up an
// unpaid order or changing plan.
Rectangle {
    id: page
    objectName: "paymentPage"
    // Made for this showing by its page slot.
    required property PaymentModel model
    color: Theme.surface

    function toneColor(tone) {
        switch (tone) {
        case "error": return Theme.error
        case "primary": return Theme.primary
        case "green": return "#388E3C"
        case "red": return "#D32F2F"
        case "faded": return Theme.alpha(Theme.textOnSurface, 110)
        default: return Theme.textOnSurface
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.orderPayment
            refreshing: page.model.refreshing
            onBack: page.model.back()
            onRefresh: page.model.refresh()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== ""
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : ""
            text: page.model.errorText
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.retry()
        }
        Flickable {
            id: scroller
            visible: !page.model.loading && page.model.errorText === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: body.implicitHeight + 32
            clip: true
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            ColumnLayout {
                id: body
                y: 16
                width: Math.min(scroller.width - 32, 720)
                x: (scroller.width - width) / 2
                spacing: 14
                // ---- order information
                Rectangle {
                    objectName: "orderInfo"
                    Layout.fillWidth: true
                    implicitHeight: info.implicitHeight + 28
                    radius: 16
                    color: Theme.surfaceContainerLow
                    border.color: Theme.outlineVariant
                    Column {
                        id: info
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 14
                        spacing: 8
                        Text { text: Texts.orderInfo; font: Theme.titleSmall; color: Theme.textOnSurface }
                        Repeater {
                            model: page.model.infoRows
                            delegate: Item {
                                required property var modelData
                                width: info.width
                                height: Math.max(label.implicitHeight, value.implicitHeight)
                                Text {
                                    id: label
                                    anchors.left: parent.left
                                    anchors.right: value.left
                                    text: modelData.label
                                    elide: Text.ElideRight
                                    font: Theme.bodyMedium
                                    color: Theme.textOnSurfaceVariant
                                }
                                Text {
                                    id: value
                                    anchors.right: parent.right
                                    text: modelData.value
                                    font.pixelSize: 14
                                    font.bold: modelData.bold
                                    font.strikeout: modelData.strike
                                    color: page.toneColor(modelData.tone)
                                }
                            }
                        }
                    }
                }
                // ---- methods
                Text { text: Texts.selectPaymentMethod; font: Theme.titleSmall; color: Theme.textOnSurface }
                Rectangle {
                    visible: page.model.methods.length === 0
                    Layout.fillWidth: true
                    implicitHeight: 48
                    radius: 12
                    color: Theme.surfaceContainer
                    Text { anchors.centerIn: parent; text: "\u24D8  " + Texts.noPaymentMethod; font: Theme.bodyMedium; color: Theme.textOnSurfaceVariant }
                }
                Column {
                    id: methodList
                    Layout.fillWidth: true
                    spacing: 10
                    Repeater {
                    model: page.model.methods
                    delegate: Rectangle {
                        id: method
                        objectName: "methodCard"
                        required property var modelData
                        required property int index
                        width: methodList.width
                        height: 64
                        radius: 12
                        color: modelData.selected ? Theme.alpha(Theme.primary, 24) : Theme.surfaceContainerLow
                        border.color: modelData.selected ? Theme.primary : Theme.outlineVariant
                        border.width: modelData.selected ? 2 : 1
                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 12
                            PaymentMethodIcon { icon: method.modelData.icon; size: 32 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text { text: method.modelData.name; font: Theme.style(14, Font.Bold); color: Theme.textOnSurface; elide: Text.ElideRight; Layout.fillWidth: true }
                                Text { visible: method.modelData.feeLine !== ""; text: method.modelData.feeLine; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                            }
                            Text { visible: method.modelData.selected; text: "\u2714"; color: Theme.primary; font.pixelSize: 18 }
                        }
                        MouseArea { anchors.fill: parent; onClicked: page.model.selectMethod(method.index) }
                    }
                }
                }
                FilledButton {
                    objectName: "payButton"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 50
                    text: page.model.payLabel
                    busy: page.model.loading
                    enabled: page.model.payEnabled
                    onClicked: page.model.pay()
                }
                // ---- instructions
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: instructions.implicitHeight + 24
                    radius: 12
                    color: Theme.surfaceContainer
                    ColumnLayout {
                        id: instructions
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 12
                        spacing: 6
                        Text { text: "\u24D8  " + Texts.paymentInstructions; font: Theme.style(14, Font.Bold); color: Theme.textOnSurface }
                        Repeater {
                            model: [Texts.paymentInstructions1, Texts.paymentInstructions2, Texts.paymentInstructions3]
                            delegate: Text {
                                required property var modelData
                                Layout.fillWidth: true
                                text: modelData
                                wrapMode: Text.Wrap
                                font: Theme.bodySmall
                                color: Theme.textOnSurfaceVariant
                            }
                        }
                    }
                }
            }
        }
    }

    QuestionDialog {
        objectName: "cancelOrderQuestion"
        shown: page.model.askingCancel
        title: Texts.cancelOrderConfirm
        text: Texts.cancelOrderDesc
        returnText: Texts.confirmReturn
        confirmText: Texts.continueCancel
        onAnswered: (yes) => page.model.answerCancel(yes)
    }
    QuestionDialog {
        objectName: "changePlanQuestion"
        shown: page.model.askingChangePlan
        title: Texts.changePlanConfirmTitle
        text: page.model.changePlanText
        returnText: Texts.cancel
        confirmText: Texts.confirmChangePlan
        onAnswered: (yes) => page.model.answerChangePlan(yes)
    }
}
