import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The usage documents by category: a card per category with its article
// count and one row per article with its age.
Rectangle {
    id: page
    objectName: "knowledgeCenterPage"
    // Made for this showing by its page slot.
    required property KnowledgeCenterModel model
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.knowledgeCenter
            refreshing: page.model.loading
            onBack: page.model.close()
            onRefresh: page.model.refresh()
        }
        StateView {
            objectName: "knowledgeState"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || page.model.categories.length === 0
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : "\u25A4"
            text: isError ? page.model.errorText : Texts.noKnowledge
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.refresh()
        }
        PullList {
            objectName: "knowledgeList"
            visible: !page.model.loading && page.model.errorText === "" && page.model.categories.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            topMargin: 12
            bottomMargin: 16
            spacing: 12
            model: page.model.categories
            onPulled: page.model.refresh()
            delegate: Rectangle {
                id: card
                objectName: "knowledgeCategory"
                required property var modelData
                x: 12
                width: ListView.view.width - 24
                implicitHeight: column.implicitHeight
                radius: 12
                color: Theme.surfaceContainerLow
                border.color: Theme.outlineVariant
                Column {
                    id: column
                    width: parent.width
                    RowLayout {
                        width: parent.width
                        height: 44
                        Item { implicitWidth: 4 }
                        Text { text: "\u2630"; font.pixelSize: 16; color: Theme.primary }
                        Text { Layout.fillWidth: true; text: card.modelData.name; elide: Text.ElideRight; font: Theme.titleSmall; color: Theme.textOnSurface }
                        Rectangle {
                            objectName: "knowledgeCount"
                            implicitWidth: Math.max(22, countText.implicitWidth + 12)
                            implicitHeight: 20
                            radius: 10
                            color: Theme.primaryContainer
                            Text { id: countText; anchors.centerIn: parent; text: card.modelData.count; font: Theme.labelSmall; color: Theme.textOnPrimaryContainer }
                        }
                        Item { implicitWidth: 8 }
                    }
                    Repeater {
                        model: card.modelData.items
                        delegate: Item {
                            id: row
                            objectName: "knowledgeRow"
                            required property var modelData
                            width: column.width
                            height: 48
                            Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 14
                                anchors.rightMargin: 10
                                spacing: 8
                                Text { text: "\u25A4"; font.pixelSize: 14; color: Theme.textOnSurfaceVariant }
                                Text { Layout.fillWidth: true; text: row.modelData.title; elide: Text.ElideRight; font: Theme.bodyMedium; color: Theme.textOnSurface }
                                Text {
                                    visible: row.modelData.age !== ""
                                    text: "\u25F7 " + row.modelData.age
                                    font: Theme.bodySmall
                                    color: Theme.textOnSurfaceVariant
                                }
                                Text { text: "\u203A"; font.pixelSize: 20; color: Theme.textOnSurfaceVariant }
                            }
                            MouseArea { anchors.fill: parent; onClicked: page.model.openArticle(row.modelData.id, row.modelData.title) }
                        }
                    }
                }
            }
        }
    }
}
