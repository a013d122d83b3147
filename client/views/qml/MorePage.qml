import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The More page: the operator's image carousel above its link groups.
Rectangle {
    id: page
    objectName: "morePage"
    property string page
    readonly property var model: Views.more
    color: Theme.surface

    Component.onCompleted: model.start()
    Component.onDestruction: model.stop()
    Connections {
        target: page.model
        function onSnack(text, durationMs) { toast.show(text, false) }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        PageBar {
            Layout.fillWidth: true
            title: Texts.more
            onRefresh: page.model.refresh()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.view !== "content"
            busy: page.model.view === "loading"
            isError: page.model.view === "error"
            glyph: isError ? "\u26A0" : "\u25A6"
            text: isError ? page.model.errorText : (page.model.view === "loading" ? Texts.loading : Texts.noContent)
            detail: isError ? "" : Texts.pleaseCheckConfiguration
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.refresh()
        }
        Flickable {
            id: flick
            visible: page.model.view === "content"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: Math.max(content.implicitHeight, height - 36)
            clip: true
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            onDragEnded: if (contentY < -60) page.model.pullRefresh()
            ColumnLayout {
                id: content
                readonly property real side: flick.width > 800 ? 20 : 16
                x: side
                width: flick.width - 2 * side
                spacing: 16
                // ---- carousel
                CarouselBanner {
                    objectName: "carousel"
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    items: page.model.carousel
                }
                // ---- link groups
                Repeater {
                    model: page.model.groups
                    delegate: ColumnLayout {
                        id: group
                        required property var modelData
                        readonly property int columns: page.model.columns(content.width)
                        readonly property real cell: (content.width - (columns - 1) * 8) / columns
                        Layout.fillWidth: true
                        spacing: 8
                        RowLayout {
                            spacing: 8
                            Text { text: group.modelData.name; font: Theme.style(16, Font.Bold); color: Theme.textOnSurface }
                            Rectangle {
                                radius: 9; height: 18; width: countText.implicitWidth + 12
                                color: Theme.secondaryContainer
                                Text { id: countText; anchors.centerIn: parent; text: group.modelData.count; font: Theme.labelSmall; color: Theme.textOnSecondaryContainer }
                            }
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            Repeater {
                                model: group.modelData.links
                                delegate: Item {
                                    id: link
                                    required property var modelData
                                    width: group.cell
                                    height: 58 + 6 + label.implicitHeight + 4
                                    activeFocusOnTab: true
                                    Keys.onReturnPressed: page.model.openLink(modelData.link)
                                    Rectangle {
                                        id: tile
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        width: 58; height: 58; radius: 14
                                        clip: true
                                        border.color: link.activeFocus ? Theme.primary : "transparent"
                                        gradient: Gradient {
                                            GradientStop { position: 0; color: Theme.primary }
                                            GradientStop { position: 1; color: Theme.tertiary }
                                        }
                                        Image {
                                            id: icon
                                            anchors.fill: parent
                                            visible: link.modelData.icon !== ""
                                            source: link.modelData.icon
                                            sourceSize: Qt.size(116, 116)
                                            fillMode: Image.PreserveAspectCrop
                                            asynchronous: true
                                            opacity: status === Image.Ready ? 1 : 0
                                            Behavior on opacity { NumberAnimation { duration: 180 } }
                                        }
                                        Text {
                                            anchors.centerIn: parent
                                            visible: icon.status !== Image.Ready
                                            text: "\u{1F517}"
                                            font.pixelSize: 22
                                            color: "white"
                                        }
                                    }
                                    Text {
                                        id: label
                                        anchors.top: tile.bottom
                                        anchors.topMargin: 6
                                        width: parent.width
                                        text: link.modelData.text
                                        horizontalAlignment: Text.AlignHCenter
                                        maximumLineCount: 2
                                        wrapMode: Text.Wrap
                                        elide: Text.ElideRight
                                        font: Theme.bodySmall
                                        color: Theme.textOnSurface
                                    }
                                    MouseArea { anchors.fill: parent; onClicked: page.model.openLink(link.modelData.link) }
                                }
                            }
                        }
                    }
                }
                RowLayout {
                    visible: page.model.noLinksHint
                    spacing: 6
                    Text { text: "\u2139"; color: Theme.textOnSurfaceVariant; font.pixelSize: 14 }
                    Text { text: Texts.noMoreLinksConfigured; color: Theme.textOnSurfaceVariant; font: Theme.bodyMedium }
                }
            }
        }
    }
    Toast { id: toast }
}
