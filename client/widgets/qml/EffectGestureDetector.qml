import QtQuick
import Talvane.Widgets.Native

// Shrinks its content to 95 % while a long press is held.
Item {
    id: detector
    default property alias content: holder.data
    property real pressScale: 1.0
    signal longPress()

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        scale: detector.pressScale
        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1, 1] } }
    }
    TapHandler {
        onLongPressed: {
            detector.pressScale = 0.95
            detector.longPress()
        }
        onPressedChanged: if (!pressed) detector.pressScale = 1.0
    }
}
