import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The user's orders: a card each with status, period, amount, trade number
// (copied on a tap) and times; unpaid ones can be cancelled or paid.
Rectangle {
    id: page
    objectName: "ordersPage"
    // Made for this showing by its page slot.
    required property OrdersModel model
    color: Theme.surface

    function role(name) {
        return name === "muted" ? Theme.textOnSurfaceVariant : Theme[name]
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.orders
            refreshing: page.model.refreshing
            onBack: page.model.close()
            onRefresh: page.model.handleRefresh()
        }
        StateView {
            objectName: "ordersState"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || page.model.orders.length === 0
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : "\u25A4"
            text: isError ? page.model.errorText : Texts.noOrderRecord
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.reload()
        }
        PullList {
            objectName: "ordersList"
            visible: !page.model.loading && page.model.errorText === "" && page.model.orders.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            topMargin: 12
            bottomMargin: 32
            spacing: 12
            model: page.model.orders
            onPulled: page.model.reload()
            delegate: Rectangle {
                id: card
                objectName: "orderCard"
                required property var modelData
                readonly property color accent: page.role(modelData.accent)
                x: 12
                width: ListView.view.width - 24
                implicitHeight: column.implicitHeight
                radius: 12
                color: Theme.surfaceContainerLow
                border.color: Theme.outlineVariant
                clip: true
                ColumnLayout {
                    id: column
                    width: parent.width
                    spacing: 8
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 44
                        color: card.modelData.tint === "surfaceContainerHighest" ? Theme.surfaceContainerHighest
                                                                                 : Theme.alpha(Theme[card.modelData.tint], 128)
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            spacing: 8
                            Text { text: card.modelData.icon; font.pixelSize: 15; color: card.accent }
                            Text {
                                objectName: "orderTitle"
                                Layout.fillWidth: true
                                text: card.modelData.title
                                elide: Text.ElideRight
                                font: Theme.titleSmall
                                color: Theme.textOnSurface
                            }
                            Rectangle {
                                implicitWidth: statusText.implicitWidth + 16
                                implicitHeight: 24
                                radius: 12
                                color: Theme.alpha(card.accent, 36)
                                Text { id: statusText; objectName: "orderStatus"; anchors.centerIn: parent; text: card.modelData.statusText; font: Theme.labelSmall; color: card.accent }
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Text { text: "\u25A6"; font.pixelSize: 13; color: Theme.textOnSurfaceVariant }
                        Text { objectName: "orderPeriod"; Layout.fillWidth: true; text: card.modelData.period; elide: Text.ElideRight; font: Theme.bodyMedium; color: Theme.textOnSurface }
                        Text { objectName: "orderAmount"; text: card.modelData.amount; font: Theme.style(20, Font.Bold); color: Theme.primary }
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        implicitHeight: 24
                        RowLayout {
                            anchors.fill: parent
                            spacing: 6
                            Text { text: "\u25A4"; font.pixelSize: 13; color: Theme.textOnSurfaceVariant }
                            Text { Layout.fillWidth: true; text: Texts.tradeNo + ": " + card.modelData.tradeNo; elide: Text.ElideRight; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                            Text { text: "\u2750"; font.pixelSize: 14; color: Theme.primary }
                        }
                        MouseArea { anchors.fill: parent; onClicked: page.model.copyTradeNo(card.modelData.tradeNo) }
                    }
                    Text {
                        Layout.leftMargin: 12
                        text: Texts.createTime + card.modelData.created
                        font: Theme.bodySmall
                        color: Theme.textOnSurfaceVariant
                    }
                    Text {
                        Layout.leftMargin: 12
                        visible: card.modelData.paid !== ""
                        text: Texts.paidTime + card.modelData.paid
                        font: Theme.bodySmall
                        color: Theme.textOnSurfaceVariant
                    }
                    RowLayout {
                        Layout.alignment: Qt.AlignRight
                        Layout.rightMargin: 12
                        visible: card.modelData.unpaid
                        spacing: 8
                        QQC.Button {
                            objectName: "cancelOrderButton"
                            enabled: !card.modelData.cancelling
                            text: card.modelData.cancelling ? "" : "\u2715 " + Texts.cancel
                            flat: true
                            onClicked: page.model.cancelOrder(card.modelData.tradeNo)
                            background: Rectangle { radius: 12; color: "transparent"; border.color: Theme.outline }
                            QQC.BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; visible: card.modelData.cancelling; running: visible }
                        }
                        FilledButton {
                            objectName: "payOrderButton"
                            text: Texts.pay
                            onClicked: page.model.pay(card.modelData.tradeNo)
                        }
                    }
                    Item { implicitHeight: 4 }
                }
            }
        }
    }
}
