import QtQuick
import Talvane.Widgets.Native

// The expand chevron, turned by half a turn over 200 ms when expanded.
CommonIcon {
    id: icon
    property bool expand: false
    property real turns: 0
    iconName: "expand_more"
    rotation: turns * 360
    property bool _ready: false
    Component.onCompleted: {
        turns = expand ? 0.5 : 0
        _ready = true
    }
    onExpandChanged: {
        if (!_ready)
            return
        turner.to = expand ? 0.5 : 0
        turner.restart()
    }
    NumberAnimation {
        id: turner
        target: icon; property: "turns"; duration: 200
        easing.type: Easing.BezierSpline; easing.bezierCurve: [0.4, 0.0, 0.2, 1.0, 1, 1]
    }
}
