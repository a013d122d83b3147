import QtQuick
import Talvane.Widgets.Native
import QtQuick.Shapes

// A themed SVG picture over a rounded star in a theme colour.
Item {
    id: pic
    property string asset
    property color starColor: Theme.secondaryContainer
    property int points: 5
    property real innerRatio: 0.8
    property real pointRounding: 0.5
    property real valleyRounding: 0.2
    property real squash: 0
    readonly property string source: ThemedSvg.source(asset, Theme.secondaryContainer, Theme.primary, Theme.surface, Theme.outlineVariant)

    implicitWidth: 200
    implicitHeight: 200

    function _starPath(w, h) {
        const m = Math.min(w, h) / 2
        const rx = m + (w / 2 - m) * squash, ry = m + (h / 2 - m) * squash
        const n = points * 2
        const v = []
        for (let i = 0; i < n; ++i) {
            const r = i % 2 === 0 ? 1 : innerRatio
            const a = -Math.PI / 2 + i * Math.PI / points
            v.push([w / 2 + Math.cos(a) * rx * r, h / 2 + Math.sin(a) * ry * r])
        }
        // Each corner is cut by a share of the half-edges around it and
        // joined by a curve through the corner.
        let d = ""
        for (let i = 0; i < n; ++i) {
            const p = v[i], prev = v[(i + n - 1) % n], next = v[(i + 1) % n]
            const k = (i % 2 === 0 ? pointRounding : valleyRounding) * 0.5
            const a = [p[0] + (prev[0] - p[0]) * k, p[1] + (prev[1] - p[1]) * k]
            const b = [p[0] + (next[0] - p[0]) * k, p[1] + (next[1] - p[1]) * k]
            d += (i === 0 ? "M " : " L ") + a[0] + " " + a[1] + " Q " + p[0] + " " + p[1] + " " + b[0] + " " + b[1]
        }
        return d + " Z"
    }

    Shape {
        anchors.fill: parent
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.samples: 4
        ShapePath {
            fillColor: pic.starColor
            strokeColor: "transparent"
            PathSvg { path: pic._starPath(pic.width, pic.height) }
        }
    }
    Image {
        objectName: "picture"
        anchors.fill: parent
        source: pic.source
        sourceSize: Qt.size(pic.width, pic.height)
        visible: pic.source !== ""
    }
    CommonIcon {
        anchors.centerIn: parent
        visible: pic.source === ""
        iconName: "error"
        color: Theme.error
    }
}
