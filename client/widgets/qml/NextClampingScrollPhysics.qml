import QtQuick
import Talvane.Widgets.Native

// Clamping physics for one Flickable: no overscroll, flings stop at the
// edges, and when the content shrinks under the current offset the view
// snaps to the nearest edge at once instead of animating back. Flings follow
// the clamping fling curve.
QtObject {
    id: physics

    property Flickable flickable: null

    // The scroll bounds, shared with the fling.
    function minY() { return flingDriver.minY() }
    function maxY() { return flingDriver.maxY() }
    function minX() { return flingDriver.minX() }
    function maxX() { return flingDriver.maxX() }
    function clamp() {
        const f = flickable
        if (!f)
            return
        if (f.contentY > maxY() || f.contentY < minY()) {
            f.cancelFlick()
            flingDriver.stop()
            f.contentY = f.contentY > maxY() ? maxY() : minY()
        }
        if (f.contentX > maxX() || f.contentX < minX()) {
            f.cancelFlick()
            flingDriver.stop()
            f.contentX = f.contentX > maxX() ? maxX() : minX()
        }
    }

    readonly property alias fling: flingDriver
    readonly property FlingDriver _fling: FlingDriver {
        id: flingDriver
        flickable: physics.flickable
    }

    readonly property Binding _bounds: Binding {
        target: physics.flickable; property: "boundsBehavior"; value: Flickable.StopAtBounds
        when: !!physics.flickable
    }
    readonly property Binding _movement: Binding {
        target: physics.flickable; property: "boundsMovement"; value: Flickable.StopAtBounds
        when: !!physics.flickable
    }
    readonly property Connections _watch: Connections {
        target: physics.flickable
        function onContentHeightChanged() { physics.clamp() }
        function onContentWidthChanged() { physics.clamp() }
        function onHeightChanged() { physics.clamp() }
        function onWidthChanged() { physics.clamp() }
        function onOriginYChanged() { physics.clamp() }
    }
}
