import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.Widgets.Native
import Talvane.L10n
import Talvane.Views.Models

// A panel notice: its title and its content (Markdown when it shows a
// Markdown mark, else HTML when it carries tags, else plain text), its
// images loaded apart so that a failed one says so in place. A round button
// at the bottom right closes it.
ModalDialog {
    id: dialog
    objectName: "noticeDialog"
    property string content
    readonly property var parts: RichHtml.noticeParts(content)
    function show(title, text) { dialog.title = title; content = text; open() }
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width * 0.8 : 360, 800)
    height: Math.min(implicitHeight, parent ? parent.height * 0.8 : 480)
    // Dark in either theme (the style's own dimming is light in the dark one).
    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: dialog.title }
    QQC.ScrollView {
        anchors.fill: parent
        clip: true
        Column {
            width: dialog.availableWidth
            bottomPadding: 60
            Repeater {
                model: dialog.parts
                delegate: Loader {
                    required property var modelData
                    width: parent ? parent.width : 0
                    sourceComponent: modelData.kind === "image" ? imagePart : htmlPart
                    property var part: modelData
                }
            }
        }
    }
    QQC.RoundButton {
        objectName: "noticeClose"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        icon.source: Theme.icon("close")
        onClicked: dialog.close()
    }

    Component {
        id: htmlPart
        Text {
            objectName: "noticeContent"
            width: parent ? parent.width : 0
            text: parent.part.html
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.textOnSurface
            linkColor: Theme.primary
            onLinkActivated: (link) => Views.openOutside(link)
        }
    }
    Component {
        id: imagePart
        Item {
            id: img
            readonly property string src: parent.part.src
            readonly property string alt: parent.part.alt
            readonly property bool failed: picture.status === Image.Error
            width: parent ? parent.width : 0
            visible: src !== ""
            implicitHeight: src === "" ? 0 : frame.height + 16
            Item {
                id: frame
                y: 8
                width: img.width
                height: img.failed ? failure.height : picture.status === Image.Ready ? picture.height : 48
                Image {
                    id: picture
                    width: parent.width
                    height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
                    source: img.src
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                    visible: status === Image.Ready
                }
                QQC.ProgressBar {
                    anchors.centerIn: parent
                    width: parent.width / 2
                    visible: picture.status === Image.Loading
                    indeterminate: picture.progress <= 0
                    value: picture.progress
                }
                Rectangle {
                    id: failure
                    objectName: "noticeImageFailed"
                    visible: img.failed
                    radius: 8
                    color: Theme.errorContainer
                    width: Math.min(row.implicitWidth + 16, img.width)
                    height: row.implicitHeight + 12
                    Row {
                        id: row
                        x: 8
                        y: 6
                        spacing: 6
                        CommonIcon { iconName: "broken_image"; color: Theme.error }
                        Text {
                            objectName: "noticeImageFailedText"
                            width: Math.min(implicitWidth, img.width - 46)
                            text: Texts.loadingFailedDesc + " " + img.alt
                            wrapMode: Text.Wrap
                            font: Theme.bodySmall
                            color: Theme.textOnErrorContainer
                        }
                    }
                }
            }
        }
    }
}
