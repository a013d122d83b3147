import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The expandable gift-card card of the account page's support section.
Rectangle {
    id: card
    objectName: "giftCardCard"
    readonly property var model: Views.giftCard
    implicitHeight: column.implicitHeight
    radius: 18
    color: Theme.surfaceContainerLow
    border.color: Theme.outlineVariant
    clip: true

    Component.onCompleted: model.begin()
    Component.onDestruction: model.end()

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        Item {
            objectName: "giftCardHeader"
            width: parent.width
            height: 52
            Text {
                id: gift
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2756"
                font.pixelSize: 16
                color: Theme.textOnSurface
            }
            Text {
                anchors.left: gift.right
                anchors.leftMargin: 12
                anchors.right: arrow.left
                anchors.verticalCenter: parent.verticalCenter
                text: Texts.redeemGiftCard
                elide: Text.ElideRight
                font: Theme.bodyLarge
                color: Theme.textOnSurface
            }
            Text {
                id: arrow
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: card.model.expanded ? "\u25B4" : "\u25BE"
                font.pixelSize: 16
                color: Theme.textOnSurfaceVariant
            }
            MouseArea { anchors.fill: parent; onClicked: card.model.expanded = !card.model.expanded }
        }
        ColumnLayout {
            visible: card.model.expanded
            x: 16
            width: parent.width - 32
            spacing: 10
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 48
                radius: 12
                color: Theme.surfaceContainerHighest
                border.color: codeField.activeFocus ? Theme.primary : Theme.outlineVariant
                border.width: codeField.activeFocus ? 2 : 1
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 6
                    QQC.TextField {
                        id: codeField
                        objectName: "giftCardField"
                        Layout.fillWidth: true
                        placeholderText: Texts.pleaseInputGiftCardCode
                        text: card.model.code
                        topPadding: 0
                        bottomPadding: 0
                        font: Theme.bodyLarge
                        color: Theme.textOnSurface
                        placeholderTextColor: Theme.textOnSurfaceVariant
                        background: Item {}
                        onTextEdited: card.model.code = text
                        onAccepted: card.model.redeem()
                    }
                    IconButton {
                        objectName: "giftCardClear"
                        visible: card.model.code !== ""
                        text: "\u2715"
                        onClicked: card.model.code = ""
                    }
                }
            }
            FilledButton {
                objectName: "giftCardRedeem"
                Layout.fillWidth: true
                enabled: !card.model.loading
                busy: card.model.loading
                text: "\u2756  " + Texts.redeem
                onClicked: card.model.redeem()
            }
            Item { implicitHeight: 6 }
        }
    }
}
