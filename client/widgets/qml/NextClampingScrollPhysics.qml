import QtQuick
import Talvane.Widgets.Native

// Clamping physics for one Flickable: no overscroll, flings stop at the
// edges, and when the content shrinks under the current offset the view
// snaps to the nearest edge at once instead of animating back. Flings follow
// the clamping fling curve.
QtObject {
    id: physics

    property Flickable flickable: null

    function minY() { return flickable.originY - flickable.topMargin }
    function maxY() {
        return Math.max(minY(), flickable.originY + flickable.contentHeight + flickable.bottomMargin - flickable.height)
    }
    function minX() { return flickable.originX - flickable.leftMargin }
    function maxX() {
        return Math.max(minX(), flickable.originX + flickable.contentWidth + flickable.rightMargin - flickable.width)
    }
    function clamp() {
        const f = flickable
        if (!f)
            return
        if (f.contentY > maxY() || f.contentY < minY()) {
            f.cancelFlick()
            f.contentY = f.contentY > maxY() ? maxY() : minY()
        }
        if (f.contentX > maxX() || f.contentX < minX()) {
            f.cancelFlick()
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
