import QtQuick
import Talvane.Widgets.Native

// Keeps a list at its end while `enable` is on: switching it on scrolls to
// the end (and user scrolling meanwhile does not cancel), new data scrolls
// again; a user drag while following reports cancelToEnd. Nothing scrolls
// when the box is first shown.
Item {
    id: box

    property Flickable controller: null
    property var dataSource: []
    property bool enable: false
    default property alias content: holder.data
    readonly property bool fastToEnd: _fast
    readonly property bool scrolling: anim.running
    signal cancelToEnd()

    property bool _fast: false
    property bool _wasEnabled: false
    property var _lastData: []
    property bool _ready: false

    Item {
        id: holder
        anchors.fill: parent
    }

    function _same(a, b) {
        if (!a || !b || a.length !== b.length)
            return false
        for (let i = 0; i < a.length; ++i)
            if (a[i] !== b[i])
                return false
        return true
    }
    function _maxY() { return Math.max(0, controller.contentHeight - controller.height) + controller.originY }
    function _tryToEnd(fast) {
        Qt.callLater(function () {
            if (!box || !box.controller || box.controller.contentY === box._maxY()) {
                box._fast = false
                return
            }
            anim.to = box._maxY()
            anim.fast = fast
            anim.restart()
        })
    }
    function _update() {
        if (!_ready)
            return
        const data = dataSource ? dataSource.slice() : []
        if (enable && !_wasEnabled) {
            _fast = true
            _tryToEnd(true)
        } else if (enable && !_same(data, _lastData)) {
            _tryToEnd(false)
        }
        _wasEnabled = enable
        _lastData = data
    }
    onEnableChanged: _update()
    onDataSourceChanged: _update()
    Component.onCompleted: {
        _wasEnabled = enable
        _lastData = dataSource ? dataSource.slice() : []
        _ready = true
    }

    NumberAnimation {
        id: anim
        property bool fast: false
        target: box.controller
        property: "contentY"
        duration: 200
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1, 1]
        onFinished: if (fast) box._fast = false
    }

    Connections {
        target: box.controller
        function onMovementStarted() { if (!box._fast) box.cancelToEnd() }
    }
}
