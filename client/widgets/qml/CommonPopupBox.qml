import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// The anchor of a pop-up: shows its content (usually an icon button whose
// click calls open()) and opens `popup` next to it, over the anchor and to
// its left. While the pop-up is open it follows the anchor when the window
// is resized or the anchor moves.
Item {
    id: box

    default property alias target: holder.data
    // The pop-up's content, usually a CommonPopupMenu; made anew for every
    // opening, so entries are evaluated when the menu is built.
    property Component popup: null
    readonly property bool isOpen: route !== null
    // The anchor point in the overlay's coordinates, with the last opening's offset.
    property point anchorPoint: Qt.point(0, 0)
    property var route: null

    property point _offset: Qt.point(0, 0)
    property int _openings: 0

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    // `offset` shifts the anchor point.
    function open(offset) {
        _offset = offset || Qt.point(0, 0)
        _updateOffset()
        if (route)
            return route
        const overlay = box.QQC.Overlay.overlay
        if (!overlay)
            return null
        _openings += 1
        const r = routeComponent.createObject(overlay, {
            anchor: box, contentComponent: box.popup, routeId: "popup-" + Date.now().toString(36) + "-" + _openings
        })
        route = r
        r.closed.connect(function () {
            // The anchor may be gone already.
            if (box && box.route === r)
                box.route = null
            if (r && typeof r.destroy === "function")
                r.destroy()
        })
        r.open()
        return r
    }
    function close() {
        if (route)
            route.close()
    }

    // Before the anchor is in a window it keeps the point it had.
    function _updateOffset() {
        if (!box.Window.window)
            return
        // In the overlay's coordinates, where the route is placed.
        const overlay = box.QQC.Overlay.overlay
        const p = overlay ? box.mapToItem(overlay, 0, 0) : box.mapToItem(null, 0, 0)
        const next = Qt.point(p.x + _offset.x, p.y + _offset.y)
        if (next.x !== anchorPoint.x || next.y !== anchorPoint.y)
            anchorPoint = next
    }

    // Measured once the frame's layout is done, only while open.
    Connections {
        target: box.route ? box.Window.window : null
        function onAfterAnimating() { box._updateOffset() }
    }
    onXChanged: if (route) Qt.callLater(_updateOffset)
    onYChanged: if (route) Qt.callLater(_updateOffset)
    Component.onDestruction: if (route) route.close()

    Item {
        id: holder
        width: box.width
        height: box.height
    }

    Component { id: routeComponent; CommonPopupRoute {} }
}
