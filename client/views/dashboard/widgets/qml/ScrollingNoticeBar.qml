import QtQuick
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The newest notice scrolling from right to left without end; a tap opens
// the notice centre. Hidden until a notice with text has arrived.
Item {
    id: bar
    objectName: "noticeBar"
    // The bar's own, made and gone with it.
    readonly property NoticeBarModel model: NoticeBarModel {}
    readonly property bool active: model.shown && Qt.application.state === Qt.ApplicationActive
    readonly property real cycleWidth: metrics.advanceWidth + 48
    property real offset: 0
    visible: model.shown
    implicitHeight: model.shown ? 34 : 0

    Component.onCompleted: model.start()
    Component.onDestruction: { scroll.stop(); model.stop() }

    TextMetrics {
        id: metrics
        font: Theme.style(12, Font.Medium)
        text: bar.model.text
    }
    // Measured once per new text; the animation only moves the laid-out row.
    function restart() {
        scroll.stop()
        bar.offset = 0
        if (!bar.model.shown) return
        scroll.duration = bar.model.cycleMs(metrics.advanceWidth)
        if (bar.active) scroll.start()
    }
    Connections {
        target: bar.model
        function onTextChanged() { Qt.callLater(bar.restart) }
    }
    onActiveChanged: {
        if (!active) scroll.pause()
        else if (scroll.paused) scroll.resume()
        else if (!scroll.running && model.shown) restart()
    }
    NumberAnimation {
        id: scroll
        objectName: "noticeScroll"
        target: bar
        property: "offset"
        from: 0
        to: 1
        loops: Animation.Infinite
        duration: 45000
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.alpha(Theme.surfaceContainerHighest, 200)
        border.color: Theme.alpha(Theme.outlineVariant, 140)
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 6
            spacing: 8
            CommonIcon { iconName: "info"; size: 16; color: Theme.primary }
            Rectangle { Layout.preferredWidth: 1; Layout.preferredHeight: 16; color: Theme.outlineVariant }
            Item {
                id: lane
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                layer.enabled: true
                Row {
                    objectName: "noticeRow"
                    anchors.verticalCenter: parent.verticalCenter
                    x: -bar.offset * bar.cycleWidth
                    spacing: 48
                    Repeater {
                        model: 2
                        Text {
                            objectName: index === 0 ? "noticeText" : ""
                            text: bar.model.text
                            font: metrics.font
                            color: Theme.textOnSurface
                            wrapMode: Text.NoWrap
                        }
                    }
                }
                // Fades the row out toward the right edge.
                Rectangle {
                    anchors.right: parent.right
                    width: parent.width * 0.22
                    height: parent.height
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: Theme.alpha(Theme.surfaceContainerHighest, 0) }
                        GradientStop { position: 1; color: Theme.surfaceContainerHighest }
                    }
                }
            }
            CommonIcon { iconName: "chevron_right"; size: 18 }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Views.page("notices").open()
    }
}
