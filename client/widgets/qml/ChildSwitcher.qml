import QtQuick
import Talvane.Widgets.Native

// Replaces its view with an animation whenever `key` changes: the new view
// comes in on `inCurve` while the old one goes out on `outCurve`. `look`
// gives opacity, scale and turns for a view at value a (0 gone, 1 shown).
Item {
    id: switcher

    property Component sourceComponent
    property var key
    property int duration: 300
    property var inCurve: [0.0, 0.0, 1.0, 1.0]
    property var outCurve: [0.0, 0.0, 1.0, 1.0]
    property int alignment: Qt.AlignVCenter | Qt.AlignLeft
    property var look: function (a, incoming) { return { opacity: a, scale: 1, turns: 0 } }
    readonly property Item current: _current ? _current.item : null
    // Opacity, scale and turns of the incoming view right now.
    readonly property var currentLook: _current ? _current.v : null
    property var _current: null

    implicitWidth: current ? current.implicitWidth : 0
    implicitHeight: current ? current.implicitHeight : 0

    function _make(animate) {
        const layer = layerComponent.createObject(switcher, { a: animate ? 0 : 1, incoming: true })
        if (_current) {
            _current.incoming = false
            _current.leave()
        }
        _current = layer
        if (animate)
            layer.enter()
    }
    property bool _ready: false
    onKeyChanged: if (_ready) _make(true)
    onSourceComponentChanged: if (_ready) _make(true)
    Component.onCompleted: {
        _make(false)
        _ready = true
    }

    Component {
        id: layerComponent
        Item {
            id: layer
            property real a: 1
            property bool incoming: true
            property Item item: loader.item
            readonly property var v: switcher.look(a, incoming)
            anchors.fill: parent
            z: incoming ? 1 : 0
            function enter() { inAnim.start() }
            function leave() { inAnim.stop(); outAnim.from = a; outAnim.start() }
            Loader {
                id: loader
                sourceComponent: switcher.sourceComponent
                x: (switcher.alignment & Qt.AlignRight) ? parent.width - width
                    : ((switcher.alignment & Qt.AlignHCenter) ? (parent.width - width) / 2 : 0)
                y: (switcher.alignment & Qt.AlignTop) ? 0
                    : ((switcher.alignment & Qt.AlignBottom) ? parent.height - height : (parent.height - height) / 2)
                opacity: layer.v.opacity
                scale: layer.v.scale
                rotation: layer.v.turns * 360
            }
            NumberAnimation {
                id: inAnim
                target: layer; property: "a"; from: 0; to: 1; duration: switcher.duration
                easing.type: Easing.BezierSpline
                easing.bezierCurve: switcher.inCurve.concat([1, 1])
            }
            NumberAnimation {
                id: outAnim
                target: layer; property: "a"; to: 0; duration: switcher.duration
                // Runs a from 1 to 0 along the out curve.
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [1 - switcher.outCurve[2], 1 - switcher.outCurve[3], 1 - switcher.outCurve[0], 1 - switcher.outCurve[1], 1, 1]
                onFinished: layer.destroy()
            }
        }
    }
}
