import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The notice centre: one card per notice, its content shown when the card
// is expanded.
Rectangle {
    id: page
    objectName: "noticePage"
    // Made for this showing by its page slot.
    required property NoticePageModel model
    readonly property bool roomy: width >= 600
    signal closed()
    color: Theme.surface

    // The content's HTML in this theme's colours.
    function styled(html) {
        return "<style>a{color:" + Theme.primary + ";text-decoration:underline;font-weight:500}"
            + "strong{color:" + Theme.primary + "}"
            + "code,pre{font-family:'JetBrainsMono',monospace;background-color:" + Theme.alpha(Theme.surfaceContainerHighest, 128) + "}"
            + "th{background-color:" + Theme.alpha(Theme.primaryContainer, 77) + "}"
            + "blockquote{color:" + Theme.textOnSurfaceVariant + ";font-style:italic}</style>" + html
    }

    Connections {
        target: page.model
        function onSnack(text) { toast.show(text, false) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.noticeCenter
            refreshing: page.model.refreshing
            onBack: page.closed()
            onRefresh: page.model.refresh()
        }
        StateView {
            objectName: "noticeState"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || page.model.notices.length === 0
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : "\u2205"
            text: isError ? Texts.loadingFailed : Texts.noNotice
            detail: isError ? page.model.errorText : Texts.noNoticeDesc
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.refresh()
        }
        ListView {
            id: list
            objectName: "noticeList"
            visible: !page.model.loading && page.model.errorText === "" && page.model.notices.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 12
            leftMargin: page.roomy ? 16 : 12
            rightMargin: leftMargin
            topMargin: 8
            bottomMargin: 8
            model: page.model.notices
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            // Pulled past the top: a forced refresh.
            onDragEnded: if (contentY < originY - 64) page.model.refresh()
            delegate: Rectangle {
                id: card
                objectName: "noticeCard"
                required property var modelData
                required property int index
                width: list.width - list.leftMargin - list.rightMargin
                height: cardColumn.implicitHeight
                radius: 12
                color: Theme.surfaceContainerLow
                border.color: Theme.outlineVariant
                clip: true
                ColumnLayout {
                    id: cardColumn
                    width: parent.width
                    spacing: 0
                    // ---- header
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 48
                        color: Theme.alpha(Theme.primaryContainer, 128)
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 14
                            anchors.rightMargin: 10
                            spacing: 8
                            Text { text: "\u2691"; font.pixelSize: 16; color: Theme.primary }
                            Text {
                                objectName: "noticeTitle"
                                Layout.fillWidth: true
                                text: card.modelData.title
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font: Theme.titleSmall
                                color: Theme.textOnSurface
                            }
                            Text {
                                objectName: "noticeDate"
                                visible: card.modelData.date !== ""
                                text: card.modelData.date
                                font: Theme.labelMedium
                                color: Theme.textOnSurfaceVariant
                            }
                            Text { text: card.modelData.expanded ? "\u25B4" : "\u25BE"; font.pixelSize: 18; color: Theme.textOnSurfaceVariant }
                        }
                        MouseArea { anchors.fill: parent; onClicked: page.model.toggleExpanded(card.index) }
                    }
                    // ---- picture
                    Item {
                        visible: card.modelData.image !== ""
                        Layout.fillWidth: true
                        implicitHeight: 180
                        Image {
                            id: picture
                            anchors.fill: parent
                            source: card.modelData.image
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                        }
                        Rectangle {
                            anchors.fill: parent
                            visible: picture.status === Image.Error
                            color: Theme.surfaceContainerHighest
                            Text { anchors.centerIn: parent; text: "\u2298"; font.pixelSize: 28; color: Theme.textOnSurfaceVariant }
                        }
                    }
                    // ---- collapsed: the hint
                    RowLayout {
                        visible: !card.modelData.expanded && card.modelData.hasContent
                        Layout.fillWidth: true
                        Layout.margins: 12
                        spacing: 6
                        Text { text: "\u24D8"; font.pixelSize: 14; color: Theme.primary }
                        Text {
                            objectName: "noticeDetailsHint"
                            Layout.fillWidth: true
                            text: Texts.clickToViewDetails
                            font: Theme.bodySmall
                            color: Theme.primary
                            MouseArea { anchors.fill: parent; onClicked: page.model.toggleExpanded(card.index) }
                        }
                    }
                    // ---- expanded: the content
                    Rectangle {
                        visible: card.modelData.expanded
                        Layout.fillWidth: true
                        implicitHeight: card.modelData.hasContent ? content.implicitHeight + 32 : 16
                        color: Theme.alpha(Theme.surfaceContainerHighest, 77)
                        Text {
                            id: content
                            objectName: "noticeContent"
                            x: 16; y: 16
                            width: parent.width - 32
                            text: card.modelData.expanded ? page.styled(card.modelData.html) : ""
                            textFormat: Text.RichText
                            wrapMode: Text.Wrap
                            font: Theme.bodyMedium
                            lineHeight: 1.2
                            color: Theme.textOnSurface
                            linkColor: Theme.primary
                            onLinkActivated: (link) => Views.openOutside(link)
                            HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
                        }
                    }
                }
            }
        }
    }
    Toast { id: toast; z: 10 }
}
