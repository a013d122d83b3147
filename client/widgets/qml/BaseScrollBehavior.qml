import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets.Native

// The client's scroll behaviour for one scrollable: any pointer (mouse,
// touch, stylus, trackpad) drags the content, and a vertical scrollable gets
// the client's scroll bar on the desktop platforms but none on phones;
// horizontal scrollables never get one. A fling decelerates along the
// clamping fling curve rather than at Qt's constant rate. Put it beside the
// Flickable.
Item {
    id: behavior

    property Flickable flickable: null
    property bool hiddenBar: false
    property string platform: Qt.platform.os
    readonly property bool desktop: platform === "linux" || platform === "osx" || platform === "windows"
    readonly property bool vertical: !!flickable && (flickable instanceof ListView
        ? flickable.orientation === ListView.Vertical
        : (flickable instanceof GridView ? flickable.flow === GridView.FlowLeftToRight
                                         : flickable.flickableDirection !== Flickable.HorizontalFlick))
    readonly property bool showsBar: !hiddenBar && desktop && vertical
    readonly property alias scrollBar: bar
    readonly property alias fling: flingDriver

    x: flickable ? flickable.x + flickable.width - width : 0
    y: flickable ? flickable.y : 0
    z: flickable ? flickable.z + 1 : 0
    width: bar.implicitWidth
    height: flickable ? flickable.height : 0
    visible: showsBar

    // A mouse press must start a drag rather than wait for a press-and-hold.
    Binding { target: behavior.flickable; property: "pressDelay"; value: 0; when: !!behavior.flickable }

    FlingDriver {
        id: flingDriver
        flickable: behavior.flickable
    }

    CommonScrollBar {
        id: bar
        anchors.fill: parent
        orientation: Qt.Vertical
        size: behavior.flickable ? behavior.flickable.visibleArea.heightRatio : 1
        position: behavior.flickable ? behavior.flickable.visibleArea.yPosition : 0
        active: pressed || flingDriver.running || (behavior.flickable && behavior.flickable.moving)
        onPositionChanged: {
            const f = behavior.flickable
            if (pressed && f)
                f.contentY = position * f.contentHeight + f.originY
        }
    }
}
