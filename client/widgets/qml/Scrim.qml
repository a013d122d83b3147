import QtQuick
import Talvane.Widgets.Native
import Qt5Compat.GraphicalEffects

// The dimming behind dialogs and sheets, with the window content blurred
// behind it when `blur` is set and the shell names what to blur.
Rectangle {
    id: scrim
    property bool blur: false
    property int alpha8: 0x8A
    // Where an opaque item laid over the scrim begins and ends, in its own
    // coordinates (coveredFrom below zero: none does). The dimming leaves
    // that band out: a software rasterizer still goes over what the item
    // hides, on every frame.
    property real coveredFrom: -1
    property real coveredTo: height
    readonly property color dim: Qt.rgba(0, 0, 0, alpha8 / 255)
    color: coveredFrom < 0 ? dim : "transparent"
    Rectangle {
        visible: scrim.coveredFrom >= 0
        width: scrim.width
        height: Math.min(scrim.height, Math.max(0, scrim.coveredFrom))
        color: scrim.dim
    }
    Rectangle {
        visible: scrim.coveredFrom >= 0 && scrim.coveredTo < scrim.height
        y: Math.max(scrim.coveredFrom, scrim.coveredTo)
        width: scrim.width
        height: scrim.height - y
        color: scrim.dim
    }
    // The overlay it lies on may start below the window's top; the blurred
    // window is drawn whole and shifted up by as much.
    readonly property real overlayTop: parent ? parent.y : 0
    clip: overlayTop > 0

    FastBlur {
        visible: scrim.blur && !!ShellState.blurSource && GraphicsInfo.api !== GraphicsInfo.Software
        y: -scrim.overlayTop
        width: scrim.width
        height: scrim.height + scrim.overlayTop
        source: visible ? ShellState.blurSource : null
        radius: 24
        z: -1
    }
}
