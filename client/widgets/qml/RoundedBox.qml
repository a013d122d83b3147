import QtQuick
import Talvane.Widgets.Native
import QtQuick.Shapes

// A box with separate top and bottom corner radii, filled and optionally
// bordered (the border drawn inside the outline).
Item {
    id: box
    property real topRadius: 0
    property real bottomRadius: 0
    property color color: "transparent"
    property color borderColor: "transparent"
    property real borderWidth: 0
    // Whether the corners differ, which takes a shape of its own.
    readonly property bool shaped: topRadius !== bottomRadius

    // Equal corners are a rectangle: batched with its neighbours and
    // antialiased at its edges, with no multisampled layer per box, which a
    // software rasterizer redraws at four samples a pixel.
    readonly property bool opaqueFill: color.a === 1 && topRadius > 0 && borderWidth > 0
    Rectangle {
        anchors.fill: parent
        visible: !box.shaped && !box.opaqueFill
        radius: box.topRadius
        color: box.color
        border.color: box.borderWidth > 0 ? box.borderColor : "transparent"
        border.width: box.borderWidth > 0 ? box.borderWidth : 0
        antialiasing: radius > 0
    }
    // A bordered box of an opaque colour draws its fill unsmoothed inside the
    // border, so the renderer takes it as opaque: it hides what lies beneath
    // and is not blended. Only the border, a ring over the outline, is
    // blended and gives the smooth edge.
    Rectangle {
        visible: !box.shaped && box.opaqueFill
        x: box.borderWidth; y: box.borderWidth
        width: parent.width - 2 * box.borderWidth
        height: parent.height - 2 * box.borderWidth
        radius: Math.max(0, box.topRadius - box.borderWidth)
        color: box.color
        antialiasing: false
    }
    Rectangle {
        anchors.fill: parent
        visible: !box.shaped && box.opaqueFill
        radius: box.topRadius
        color: "transparent"
        border.color: box.borderColor
        border.width: box.borderWidth
        antialiasing: true
    }
    Loader {
        anchors.fill: parent
        active: box.shaped
        sourceComponent: Shape {
            id: shape
            readonly property real _in: box.borderWidth > 0 ? box.borderWidth / 2 : 0
            function _path(w, h, t, b, i) {
                t = Math.max(0, Math.min(t - i, w / 2 - i, h / 2 - i))
                b = Math.max(0, Math.min(b - i, w / 2 - i, h / 2 - i))
                const l = i, r = w - i, top = i, bot = h - i
                return "M " + (l + t) + " " + top + " L " + (r - t) + " " + top +
                    " Q " + r + " " + top + " " + r + " " + (top + t) +
                    " L " + r + " " + (bot - b) + " Q " + r + " " + bot + " " + (r - b) + " " + bot +
                    " L " + (l + b) + " " + bot + " Q " + l + " " + bot + " " + l + " " + (bot - b) +
                    " L " + l + " " + (top + t) + " Q " + l + " " + top + " " + (l + t) + " " + top + " Z"
            }
            antialiasing: true
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.samples: 4
            ShapePath {
                fillColor: box.color
                strokeColor: box.borderWidth > 0 ? box.borderColor : "transparent"
                strokeWidth: box.borderWidth > 0 ? box.borderWidth : -1
                PathSvg { path: shape._path(box.width, box.height, box.topRadius, box.bottomRadius, shape._in) }
            }
        }
    }
}
