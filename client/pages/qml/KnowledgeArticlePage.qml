import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// One usage document: its title, category and update time, then its body as
// rich text whose links leave through the model.
Rectangle {
    id: page
    objectName: "knowledgeArticlePage"
    // Made for this showing by its page slot.
    required property KnowledgeArticleModel model
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: page.model.frameTitle !== "" ? page.model.frameTitle : Texts.knowledgeDetail
            refreshing: page.model.loading
            onBack: page.model.close()
            onRefresh: page.model.refresh()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || !page.model.hasArticle
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : "\u25A4"
            text: isError ? page.model.errorText : Texts.noKnowledge
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.refresh()
        }
        Flickable {
            id: scroller
            objectName: "articleScroller"
            visible: !page.model.loading && page.model.errorText === "" && page.model.hasArticle
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Scrolls (and so pulls) even when the article is short.
            contentHeight: Math.max(body.implicitHeight + 32, height + 1)
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (contentY < -72) page.model.refresh()
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            ColumnLayout {
                id: body
                x: 16; y: 16
                width: scroller.width - 32
                spacing: 12
                Text {
                    objectName: "articleTitle"
                    Layout.fillWidth: true
                    text: page.model.title
                    wrapMode: Text.Wrap
                    font: Theme.style(22, Font.Bold)
                    color: Theme.textOnSurface
                }
                RowLayout {
                    spacing: 8
                    Rectangle {
                        implicitWidth: categoryText.implicitWidth + 16
                        implicitHeight: 24
                        radius: 12
                        color: Theme.secondaryContainer
                        Text { id: categoryText; anchors.centerIn: parent; text: page.model.category; font: Theme.labelSmall; color: Theme.textOnSecondaryContainer }
                    }
                    Text {
                        visible: page.model.time !== ""
                        text: "\u25F7 " + page.model.time
                        font: Theme.bodySmall
                        color: Theme.textOnSurfaceVariant
                    }
                }
                RichHtmlView {
                    objectName: "articleBody"
                    Layout.fillWidth: true
                    content: page.model.body
                    onLinkTap: (link) => page.model.openLink(link)
                }
            }
        }
    }
}
