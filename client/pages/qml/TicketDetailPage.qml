import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// One ticket: its header card, the conversation (the user's own messages
// on the right) and, while it is open, the reply bar and the close action.
Rectangle {
    id: page
    objectName: "ticketDetailPage"
    // Made for this showing by its page slot.
    required property TicketDetailModel model
    color: Theme.surface

    function levelColor(level) {
        return level === 2 ? Theme.errorContainer : level === 1 ? Theme.secondaryContainer : Theme.surfaceContainerHighest
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: Theme.surfaceContainer
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                IconButton { objectName: "backButton"; text: "\u2190"; font.pixelSize: 20; onClicked: page.model.close() }
                Text { Layout.fillWidth: true; text: Texts.ticketDetail; font: Theme.titleLarge; color: Theme.textOnSurface; elide: Text.ElideRight }
                IconButton {
                    objectName: "closeTicketAction"
                    visible: page.model.hasTicket && page.model.ticketOpen
                    text: "\u2715"
                    font.pixelSize: 18
                    QQC.ToolTip.visible: hovered
                    QQC.ToolTip.text: Texts.closeTicket
                    onClicked: page.model.closeTicket()
                }
                IconButton {
                    objectName: "refreshButton"
                    text: "\u21BB"
                    font.pixelSize: 20
                    QQC.ToolTip.visible: hovered
                    QQC.ToolTip.text: Texts.refresh
                    onClicked: page.model.refresh()
                }
            }
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || !page.model.hasTicket || page.model.errorText !== ""
            busy: page.model.errorText === ""
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : ""
            text: page.model.errorText
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.refresh()
        }
        PullList {
            id: conversation
            objectName: "ticketConversation"
            visible: !page.model.loading && page.model.hasTicket && page.model.errorText === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            topMargin: 12
            bottomMargin: 12
            model: page.model.messages
            onPulled: page.model.refresh()
            header: Item {
                width: ListView.view.width
                implicitHeight: head.implicitHeight + 12 + (page.model.messages.length === 0 ? 60 : 0)
                Rectangle {
                    id: head
                    x: 12
                    width: parent.width - 24
                    implicitHeight: headColumn.implicitHeight + 24
                    radius: 12
                    color: Theme.surfaceContainerLow
                    border.color: Theme.outlineVariant
                    ColumnLayout {
                        id: headColumn
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 10
                        RowLayout {
                            spacing: 8
                            Text {
                                objectName: "ticketSubject"
                                Layout.fillWidth: true
                                text: page.model.subject
                                wrapMode: Text.Wrap
                                font: Theme.style(18, Font.Bold)
                                color: Theme.textOnSurface
                            }
                            Rectangle {
                                implicitWidth: stateText.implicitWidth + 16
                                implicitHeight: 26
                                radius: 13
                                color: page.model.ticketOpen ? Theme.primaryContainer : Theme.surfaceContainerHighest
                                Text { id: stateText; anchors.centerIn: parent; text: page.model.statusText; font: Theme.labelSmall; color: Theme.textOnSurface }
                            }
                        }
                        RowLayout {
                            Rectangle {
                                implicitWidth: levelText.implicitWidth + 16
                                implicitHeight: 24
                                radius: 12
                                color: page.levelColor(page.model.level)
                                Text { id: levelText; anchors.centerIn: parent; text: Texts.priority + ":" + page.model.levelText; font: Theme.labelSmall; color: Theme.textOnSurface }
                            }
                            Item { Layout.fillWidth: true }
                            Text { text: page.model.time; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                        }
                    }
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 20
                    visible: page.model.messages.length === 0
                    text: Texts.noTicket
                    font: Theme.bodyMedium
                    color: Theme.textOnSurfaceVariant
                }
            }
            delegate: Item {
                id: entry
                objectName: "ticketMessage"
                required property var modelData
                required property int index
                width: ListView.view.width
                implicitHeight: bubble.implicitHeight + 12
                Rectangle {
                    visible: entry.index > 0
                    x: 24; width: parent.width - 48; height: 1
                    color: Theme.outlineVariant
                }
                Rectangle {
                    id: bubble
                    y: 6
                    width: Math.min(parent.width * 0.82, Math.max(bubbleText.implicitWidth, when.implicitWidth) + 24)
                    x: entry.modelData.mine ? parent.width - width - 12 : 12
                    implicitHeight: bubbleColumn.implicitHeight + 20
                    radius: 12
                    color: entry.modelData.mine ? Theme.primaryContainer : Theme.surfaceContainer
                    Column {
                        id: bubbleColumn
                        x: 12; y: 10
                        width: parent.width - 24
                        spacing: 4
                        Text { id: bubbleText; width: parent.width; text: entry.modelData.text; wrapMode: Text.Wrap; font: Theme.bodyMedium; color: Theme.textOnSurface }
                        Text { id: when; text: entry.modelData.time; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                    }
                }
            }
        }
        Rectangle {
            objectName: "replyBar"
            visible: !page.model.loading && page.model.hasTicket && page.model.errorText === "" && page.model.ticketOpen
            Layout.fillWidth: true
            implicitHeight: 68
            color: Theme.surface
            Rectangle { width: parent.width; height: 1; color: Theme.alpha(Theme.shadow, 40) }
            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8
                QQC.TextField {
                    id: replyField
                    objectName: "replyField"
                    Layout.fillWidth: true
                    placeholderText: Texts.inputReplyContent
                    text: page.model.replyText
                    onTextEdited: page.model.replyText = text
                    onAccepted: page.model.submitReply()
                }
                FilledButton {
                    objectName: "sendReplyButton"
                    enabled: !page.model.sending
                    busy: page.model.sending
                    text: Texts.send
                    onClicked: page.model.submitReply()
                }
            }
        }
    }
    Connections {
        target: page.model
        function onScrollToEnd() { Qt.callLater(function () { conversation.positionViewAtEnd() }) }
    }
}
