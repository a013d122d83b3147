import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.Widgets.Native
import Talvane.L10n
import Talvane.Views.Models

// A panel notice: its title and its content (Markdown when it shows a
// Markdown mark, else HTML when it carries tags, else plain text).
QQC.Dialog {
    id: dialog
    objectName: "noticeDialog"
    property string content
    function show(title, text) { dialog.title = title; content = text; open() }
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width * 0.8 : 360, 800)
    height: Math.min(implicitHeight, parent ? parent.height * 0.8 : 480)
    modal: true
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: dialog.title }
    standardButtons: QQC.Dialog.Close
    QQC.ScrollView {
        anchors.fill: parent
        clip: true
        Text {
            objectName: "noticeContent"
            width: dialog.availableWidth
            text: RichHtml.noticeHtml(dialog.content)
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.textOnSurface
            linkColor: Theme.primary
            onLinkActivated: (link) => Views.openOutside(link)
        }
    }
}
