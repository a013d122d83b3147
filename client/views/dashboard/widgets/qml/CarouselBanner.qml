import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Window
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The operator's image banner: one page in view, turning by itself every
// 4 s with wrap-around when there are several; a tap opens the page's link.
Item {
    id: banner
    objectName: "carouselBanner"
    // [{image, link}]
    property var items: []
    readonly property int count: items ? items.length : 0
    readonly property bool turning: count > 1
    property int currentIndex: 0
    // The banner's own, for its links.
    readonly property CarouselBannerModel model: CarouselBannerModel {}
    property bool pressed: false
    implicitHeight: (Window.width >= 400 ? 180 : 130)
    visible: count > 0

    Connections {
        target: banner.model
        function onSnack(text) { if (banner.visible) toast.show(text, false, "error") }
    }

    PathView {
        id: view
        objectName: "carouselView"
        anchors.fill: parent
        clip: true
        model: banner.items
        interactive: banner.turning
        snapMode: PathView.SnapOneItem
        preferredHighlightBegin: 0.5
        preferredHighlightEnd: 0.5
        highlightRangeMode: PathView.StrictlyEnforceRange
        highlightMoveDuration: 800
        // One page a width apart, the current one in the middle.
        path: Path {
            startX: view.width / 2 - Math.max(1, banner.count) * view.width / 2
            startY: view.height / 2
            PathLine {
                x: view.width / 2 + Math.max(1, banner.count) * view.width / 2
                y: view.height / 2
            }
        }
        onCurrentIndexChanged: banner.currentIndex = currentIndex
        delegate: Item {
            id: page
            required property var modelData
            required property int index
            width: view.width
            height: view.height
            Rectangle {
                id: frame
                anchors.fill: parent
                anchors.margins: 4
                radius: 16
                color: Theme.alpha(Theme.surfaceContainerHighest, 120)
                border.color: Theme.alpha(Theme.outlineVariant, 120)
                clip: true
                Image {
                    id: picture
                    anchors.fill: parent
                    source: page.modelData.image
                    fillMode: Image.Stretch
                    asynchronous: true
                    cache: true
                    sourceSize.height: 2 * banner.height
                }
                QQC.BusyIndicator {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    visible: picture.status === Image.Loading
                    running: visible
                }
                Column {
                    objectName: "carouselFailure"
                    anchors.centerIn: parent
                    spacing: 4
                    visible: picture.status === Image.Error
                    CommonIcon { anchors.horizontalCenter: parent.horizontalCenter; iconName: "image"; size: 28 }
                    Text {
                        text: Texts.loadingFailed
                        color: Theme.textOnSurfaceVariant
                        font: Theme.bodySmall
                    }
                }
            }
            MouseArea {
                anchors.fill: parent
                onPressedChanged: banner.pressed = pressed
                onCanceled: banner.pressed = false
                onClicked: if (page.modelData.link) banner.model.openLink(page.modelData.link)
            }
        }
    }
    Timer {
        id: turn
        objectName: "carouselTimer"
        interval: 4000
        repeat: true
        running: banner.turning && banner.visible && !banner.pressed && !view.dragging
                 && Qt.application.state === Qt.ApplicationActive
        onTriggered: view.incrementCurrentIndex()
    }

    Row {
        objectName: "carouselDots"
        visible: banner.turning
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        spacing: 6
        Repeater {
            model: banner.count
            Rectangle {
                required property int index
                readonly property bool current: index === banner.currentIndex
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                width: current ? 10 : 8
                height: width
                radius: width / 2
                color: current ? Theme.primary : Qt.rgba(1, 1, 1, 0.7)
                Behavior on width { NumberAnimation { duration: 300 } }
                Behavior on color { ColorAnimation { duration: 300 } }
            }
        }
    }
    Toast { id: toast; objectName: "bannerToast"; overWindow: true; z: 20 }
}
