import QtQuick
import Talvane.Widgets.Native

// Replaces a Flickable's own constant-rate fling with the clamping fling
// curve: when a fling starts it is taken over at the same speed, moves the
// content along the curve and stops at the edges or when the user touches
// the content again.
QtObject {
    id: driver

    property Flickable flickable: null
    property bool enabled: true
    readonly property bool running: anim.running
    // The flings taken over, for checks: the initial velocity (pixels per
    // second, positive towards the end) and where the content set out from.
    property real velocity: 0
    property real startX: 0
    property real startY: 0
    property bool vertical: true
    property real elapsed: 0

    function minY() { return flickable.originY - flickable.topMargin }
    function maxY() {
        return Math.max(minY(), flickable.originY + flickable.contentHeight + flickable.bottomMargin - flickable.height)
    }
    function minX() { return flickable.originX - flickable.leftMargin }
    function maxX() {
        return Math.max(minX(), flickable.originX + flickable.contentWidth + flickable.rightMargin - flickable.width)
    }

    function stop() { anim.stop() }

    // Takes the fling over at `speed`, signed as the content offset moves.
    function start(alongY, speed) {
        anim.stop()
        vertical = alongY
        velocity = speed
        startX = flickable.contentX
        startY = flickable.contentY
        elapsed = 0
        const seconds = Fling.duration(speed)
        if (seconds <= 0)
            return
        anim.duration = Math.round(seconds * 1000)
        anim.to = seconds
        anim.start()
    }

    onElapsedChanged: {
        if (!anim.running || !flickable)
            return
        const travelled = Fling.offset(velocity, elapsed)
        if (vertical) {
            const y = Math.max(minY(), Math.min(maxY(), startY + travelled))
            flickable.contentY = y
            if (y !== startY + travelled)
                anim.stop()
        } else {
            const x = Math.max(minX(), Math.min(maxX(), startX + travelled))
            flickable.contentX = x
            if (x !== startX + travelled)
                anim.stop()
        }
    }

    readonly property NumberAnimation _anim: NumberAnimation {
        id: anim
        target: driver
        property: "elapsed"
        from: 0
        easing.type: Easing.Linear
    }

    // The clamping fling's own cap on the speed a release can give.
    readonly property Binding _cap: Binding {
        target: driver.flickable; property: "maximumFlickVelocity"; value: 8000
        when: !!driver.flickable && driver.enabled
    }

    // Any press on the content holds it where it is, as a drag would. The
    // handler lives in the Flickable, so that it goes away with it.
    property PointHandler _hold: null
    readonly property Component _holdHandler: Component {
        PointHandler {
            onActiveChanged: if (active) driver.stop()
        }
    }
    function _attachHold() {
        if (_hold)
            _hold.destroy()
        _hold = flickable && enabled ? _holdHandler.createObject(null, { parent: flickable }) : null
    }
    onFlickableChanged: _attachHold()
    onEnabledChanged: _attachHold()
    Component.onDestruction: if (_hold) _hold.destroy()

    readonly property Connections _watch: Connections {
        target: driver.enabled ? driver.flickable : null
        function onFlickStarted() {
            const f = driver.flickable
            // Snapping views end their flings on an item: Qt's fling does that.
            if ((f.snapMode !== undefined && f.snapMode !== ListView.NoSnap)
                    || f.highlightRangeMode === ListView.StrictlyEnforceRange)
                return
            const vy = f.verticalVelocity
            const vx = f.horizontalVelocity
            if (vy === 0 && vx === 0)
                return
            f.cancelFlick()
            const alongY = Math.abs(vy) >= Math.abs(vx)
            driver.start(alongY, alongY ? vy : vx)
        }
        function onDraggingChanged() {
            if (driver.flickable.dragging)
                driver.stop()
        }
    }
}
