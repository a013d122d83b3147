import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// One plan of the store: name and traffic, the first price sold, the parsed
// description and the Buy button.
Rectangle {
    id: card
    property var card: ({})
    signal buy()
    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: Theme.surfaceContainerLow
    border.color: Theme.outlineVariant
    layer.enabled: true

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: card.card.name || ""
                    elide: Text.ElideRight
                    font: Theme.titleMedium
                    color: Theme.textOnSurface
                }
                Rectangle {
                    radius: 10
                    height: 22
                    width: traffic.implicitWidth + 16
                    color: Theme.secondaryContainer
                    Text {
                        id: traffic
                        anchors.centerIn: parent
                        text: "\u25D4 " + (card.card.traffic || "")
                        font: Theme.labelMedium
                        color: Theme.textOnSecondaryContainer
                    }
                }
            }
            ColumnLayout {
                visible: !!card.card.hasPrice
                spacing: 0
                Text {
                    Layout.alignment: Qt.AlignRight
                    text: card.card.price || ""
                    font: Theme.style(22, Font.Bold)
                    color: Theme.primary
                }
                Text {
                    Layout.alignment: Qt.AlignRight
                    visible: text !== ""
                    text: card.card.period || ""
                    font: Theme.labelSmall
                    color: Theme.textOnSurfaceVariant
                }
            }
        }
        Rectangle {
            visible: !!card.card.hasContent
            Layout.fillWidth: true
            implicitHeight: content.implicitHeight + 16
            radius: 10
            color: Theme.surfaceContainer
            ColumnLayout {
                id: content
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 8
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: card.card.features ? (card.card.description || "") : (card.card.html || "")
                    textFormat: card.card.features ? Text.PlainText : Text.RichText
                    wrapMode: Text.Wrap
                    font: Theme.style(13)
                    lineHeight: 1.3
                    color: Theme.textOnSurfaceVariant
                    linkColor: Theme.primary
                    onLinkActivated: (link) => Views.openOutside(link)
                }
                Repeater {
                    model: card.card.features ? card.card.lines : []
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            text: modelData.support === "yes" ? "\u2713" : modelData.support === "no" ? "\u2715" : "\u2022"
                            color: modelData.support === "yes" ? Theme.primary
                                 : modelData.support === "no" ? Theme.error : Theme.textOnSurfaceVariant
                            font: Theme.style(13, Font.Bold)
                        }
                        Text {
                            Layout.fillWidth: true
                            text: modelData.text
                            wrapMode: Text.Wrap
                            font: Theme.style(13)
                            color: Theme.textOnSurface
                        }
                    }
                }
            }
        }
        FilledButton {
            objectName: "buyButton"
            Layout.fillWidth: true
            enabled: !card.card.detailLoading
            busy: !!card.card.detailLoading
            text: Texts.buy
            onClicked: card.buy()
        }
    }
}
