import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The new-ticket form: title, priority and content; Create checks the two
// texts and stays open with the complaint under a blank one.
ModalDialog {
    id: dialog
    objectName: "ticketCreateDialog"
    property string subject: title.text
    property int level: priority.currentIndex
    property string message: content.text
    property bool checked: false
    property bool done: false
    required property TicketListModel model

    function ask() {
        title.text = ""
        content.text = ""
        priority.currentIndex = 0
        checked = false
        done = false
        open()
    }
    function create() {
        checked = true
        if (dialog.model.titleError(title.text) !== "" || dialog.model.contentError(content.text) !== "") return
        done = true
        accept()
    }
    signal cancelled()
    onClosed: if (!done) cancelled()

    parent: QQC.Overlay.overlay
    // Over the tickets sheet it opens from (popups stack by z first).
    z: 3
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 340, 420)
    // Dark in either theme (the style's own dimming is light in the dark one).
    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
    closePolicy: QQC.Popup.CloseOnEscape
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: Texts.createTicket }
    ColumnLayout {
        width: dialog.availableWidth
        spacing: 16
        ColumnLayout {
            spacing: 4
            QQC.TextField {
                id: title
                objectName: "ticketTitleField"
                Layout.fillWidth: true
                placeholderText: Texts.ticketTitle
            }
            Text {
                visible: dialog.checked && text !== ""
                text: dialog.model.titleError(title.text)
                font: Theme.bodySmall
                color: Theme.error
            }
        }
        ColumnLayout {
            spacing: 4
            Text { text: Texts.priority; font: Theme.labelMedium; color: Theme.textOnSurfaceVariant }
            QQC.ComboBox {
                id: priority
                objectName: "ticketPriority"
                Layout.fillWidth: true
                model: [Texts.low, Texts.medium, Texts.high]
            }
        }
        ColumnLayout {
            spacing: 4
            QQC.TextArea {
                id: content
                objectName: "ticketContentField"
                Layout.fillWidth: true
                Layout.preferredHeight: 96
                wrapMode: TextEdit.Wrap
                placeholderText: Texts.ticketContent
            }
            Text {
                visible: dialog.checked && text !== ""
                text: dialog.model.contentError(content.text)
                font: Theme.bodySmall
                color: Theme.error
            }
        }
    }
    footer: QQC.DialogButtonBox {
        QQC.Button { objectName: "ticketCreateCancel"; text: Texts.cancel; flat: true; onClicked: dialog.close() }
        FilledButton { objectName: "ticketCreateSubmit"; text: Texts.create; onClicked: dialog.create() }
    }
}
