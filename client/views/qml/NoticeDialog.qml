import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// A panel notice: its title and its content (HTML when it carries tags,
// else Markdown).
QQC.Dialog {
    id: dialog
    objectName: "noticeDialog"
    property string content
    function show(title, text) { dialog.title = title; content = text; open() }
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width * 0.8 : 360, 800)
    height: Math.min(implicitHeight, parent ? parent.height * 0.8 : 480)
    // Markdown by its marks; other text without tags is one paragraph.
    readonly property var markdownMarks: [/^#{1,6}\s/m, /\*\*.*\*\*/m, /\*[^*\n]+\*/m, /\[.*?\]\(.*?\)/m,
        /!\[.*?\]\(.*?\)/m, /^[-*+]\s/m, /^\d+\.\s/m, /^---+$/m, /^```/m, /`[^`]+`/m, /^>\s/m, /^\|.*\|$/m]
    readonly property bool markdown: content.trim() !== "" && markdownMarks.some(function (r) { return r.test(content) })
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
            text: dialog.markdown || /<[a-zA-Z][\s\S]*?>/i.test(dialog.content) ? dialog.content
                  : "<p>" + dialog.content + "</p>"
            textFormat: dialog.markdown ? Text.MarkdownText : Text.RichText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.textOnSurface
            linkColor: Theme.primary
            onLinkActivated: (link) => Views.openOutside(link)
        }
    }
}
