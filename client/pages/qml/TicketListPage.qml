import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The user's support tickets: one card each with level, state, date and
// last message, the unread dot, a close button for open tickets and the
// create button.
Rectangle {
    id: page
    objectName: "ticketListPage"
    // Made for this showing by its page slot.
    required property TicketListModel model
    color: Theme.surface

    function levelColor(level) {
        return level === 2 ? Theme.errorContainer : level === 1 ? Theme.secondaryContainer : Theme.primaryContainer
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.myTickets
            refreshing: page.model.refreshing
            onBack: page.model.close()
            onRefresh: page.model.refresh()
        }
        StateView {
            objectName: "ticketListState"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.initialLoading || page.model.errorText !== "" || page.model.tickets.length === 0
            busy: page.model.initialLoading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : "\u2709"
            text: isError ? page.model.errorText : Texts.noTicket
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.refresh()
        }
        PullList {
            objectName: "ticketList"
            visible: !page.model.initialLoading && page.model.errorText === "" && page.model.tickets.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            topMargin: 12
            bottomMargin: 88
            spacing: 10
            model: page.model.tickets
            onPulled: page.model.refresh()
            delegate: Rectangle {
                id: card
                objectName: "ticketCard"
                required property var modelData
                x: 12
                width: ListView.view.width - 24
                implicitHeight: cardColumn.implicitHeight
                radius: 12
                color: Theme.surfaceContainerLow
                border.color: Theme.outlineVariant
                clip: true
                MouseArea { anchors.fill: parent; onClicked: page.model.openTicket(card.modelData.id) }
                ColumnLayout {
                    id: cardColumn
                    width: parent.width
                    spacing: 0
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 34
                        color: Theme.alpha(page.levelColor(card.modelData.level), 128)
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            spacing: 6
                            Text { text: "\u2709"; font.pixelSize: 13; color: Theme.textOnSurface }
                            Text {
                                Layout.fillWidth: true
                                text: Texts.priority + ":" + card.modelData.levelText
                                elide: Text.ElideRight
                                font: Theme.labelMedium
                                color: Theme.textOnSurface
                            }
                            Text { text: card.modelData.time; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 12
                        spacing: 8
                        Text {
                            objectName: "ticketSubject"
                            // Its own width while there is room, shortened only
                            // when the row is full.
                            Layout.preferredWidth: implicitWidth
                            Layout.minimumWidth: 0
                            text: card.modelData.subject
                            elide: Text.ElideRight
                            font: Theme.style(15, Font.Bold)
                            color: Theme.textOnSurface
                        }
                        Rectangle {
                            objectName: "unreadDot"
                            visible: card.modelData.unread
                            width: 8; height: 8; radius: 4
                            color: Theme.error
                        }
                        Item { Layout.fillWidth: true }
                        Rectangle {
                            objectName: "ticketStateChip"
                            visible: !card.modelData.open
                            implicitWidth: chipText.implicitWidth + 16
                            implicitHeight: 26
                            radius: 13
                            color: Theme.surfaceContainerHighest
                            Text { id: chipText; anchors.centerIn: parent; text: "\u2714 " + card.modelData.statusText; font: Theme.labelSmall; color: Theme.textOnSurfaceVariant }
                        }
                        QQC.BusyIndicator {
                            visible: card.modelData.open && page.model.closing
                            running: visible
                            implicitWidth: 22; implicitHeight: 22
                        }
                        QQC.Button {
                            objectName: "closeTicketButton"
                            visible: card.modelData.open && !page.model.closing
                            flat: true
                            text: "\u2713 " + Texts.closeTicket
                            font: Theme.labelMedium
                            onClicked: page.model.closeTicket(card.modelData.id)
                            background: Rectangle { radius: 16; color: "transparent"; border.color: Theme.outline }
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.bottomMargin: 12
                        visible: card.modelData.lastMessage !== ""
                        text: card.modelData.lastMessage
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        wrapMode: Text.Wrap
                        font: Theme.bodyMedium
                        color: Theme.textOnSurfaceVariant
                    }
                }
            }
        }
    }

    FilledButton {
        objectName: "createTicketButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: Math.min(implicitWidth, 160)
        implicitHeight: 42
        enabled: !page.model.creating
        busy: page.model.creating
        text: "+ " + Texts.createTicket
        onClicked: page.model.createTicket()
    }

    TicketCreateDialog {
        id: createDialog
        model: page.model
        onAccepted: page.model.submitCreate(subject, level, message)
        onCancelled: page.model.cancelCreate()
    }
    ModalDialog {
        id: closeDialog
        objectName: "closeTicketDialog"
        property var ticketId
        property bool yes: false
        parent: QQC.Overlay.overlay
        z: 3
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 40 : 320, 380)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        header: DialogTitle { text: Texts.closeTicket }
        Text { width: parent.width; text: Texts.confirmCloseTicket; wrapMode: Text.Wrap; font: Theme.bodyMedium; color: Theme.textOnSurface }
        footer: QQC.DialogButtonBox {
            QQC.Button { objectName: "closeTicketCancel"; text: Texts.cancel; flat: true; onClicked: closeDialog.close() }
            FilledButton { objectName: "closeTicketConfirm"; text: Texts.confirm; onClicked: { closeDialog.yes = true; closeDialog.close() } }
        }
        onClosed: { page.model.answerClose(ticketId, yes); yes = false }
    }
    Connections {
        target: page.model
        function onAskCreate() { createDialog.ask() }
        function onAskClose(id) { closeDialog.ticketId = id; closeDialog.open() }
    }
}
