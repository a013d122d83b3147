import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material.impl

// The arrangement mode of a Grid: every item wiggles and carries a delete
// badge; an item dragged and held for 300 ms over another takes that one's
// place while the others slide out of the way, and on release it springs into
// its slot. The new order, or the list without a deleted item, is then shown
// and `updated` is emitted; `items` holds the new order from the moment of
// the drop.
//
// `gridItems` are objects with `crossAxisCellCount` and, optionally,
// `mainAxisCellCount`, read once when the grid is shown; `delegate` builds
// one item's content and gets the object as `modelData`.
Item {
    id: superGrid

    property var gridItems: []
    property Component delegate: null
    property real mainAxisSpacing: 0
    property real crossAxisSpacing: 0
    property int crossAxisCount: 4

    signal updated()

    // The latest order.
    readonly property var items: _items
    readonly property int length: _shown.length
    readonly property int crossCount: crossAxisCount
    readonly property bool flying: _fakeDragActive
    readonly property bool dragging: _dragIndex >= 0 && !_fakeDragActive
    readonly property int targetPosition: _targetPosition
    readonly property var order: _order

    // A promise of true once the last drop's fly-in has ended (at once when
    // there was none).
    function isTransformCompleter() {
        if (_transformPromise)
            return _transformPromise
        return new Promise(function (resolve) { Qt.callLater(function () { resolve(true) }) })
    }

    property var _shown: []
    property var _items: []
    property var _order: []
    property var _sizes: []
    property var _offsets: []
    property size _gridSize: Qt.size(0, 0)
    property point _gridOrigin: Qt.point(0, 0)
    property int _targetPosition: -1
    property point _targetOffset: Qt.point(0, 0)
    property int _dragIndex: -1
    property size _dragSize: Qt.size(0, 0)
    property rect _dragRect: Qt.rect(0, 0, 0, 0)
    property point _grab: Qt.point(0, 0)
    property point _pointer: Qt.point(0, 0)
    property int _hovered: -1
    property int _pendingHover: -1
    property bool _fakeDragActive: false
    property bool _deleting: false
    property point _flyFrom: Qt.point(0, 0)
    property point _flyTo: Qt.point(0, 0)
    property real _flyTime: 0
    readonly property point _flyPosition: {
        const v = SuperGridLayout.flyInValue(_flyTime)
        return Qt.point(_flyFrom.x + (_flyTo.x - _flyFrom.x) * v, _flyFrom.y + (_flyTo.y - _flyFrom.y) * v)
    }
    property var _transformPromise: null
    property var _transformResolve: null
    property var _slideDone: null
    property var _scroller: null
    // Driver of every item's slide, eased with the emphasized-accelerate curve.
    property real _slide: 0
    readonly property real _slideEased: Theme.cubic(0.3, 0.0, 0.8, 0.15, _slide)
    // The wiggle angle in radians.
    property real _shake: 0

    readonly property bool _acceptsInput: !_fakeDragActive && !_deleting

    implicitHeight: grid.implicitHeight

    property bool _ready: false
    on_ShownChanged: {
        if (!_ready)
            return
        _items = _shown
        updated()
    }
    Component.onCompleted: {
        _initState()
        _ready = true
        _shown = (gridItems || []).slice()
    }

    function _cell(i) { return cells.itemAt(i) }

    function _onChildrenChange() {
        const n = _shown.length
        const o = []
        for (let i = 0; i < n; ++i)
            o.push(i)
        _order = o
    }

    function _initState() {
        slideDriver.stop()
        _slide = 0
        _slideDone = null
        const n = _shown.length
        const sizes = []
        for (let i = 0; i < n; ++i)
            sizes.push(Qt.size(0, 0))
        _sizes = sizes
        _offsets = []
        for (let i = 0; i < cells.count; ++i) {
            const c = _cell(i)
            if (c)
                c.resetSlide()
        }
        _gridSize = Qt.size(0, 0)
        _dragIndex = -1
        _dragSize = Qt.size(0, 0)
        _targetOffset = Qt.point(0, 0)
        _gridOrigin = Qt.point(0, 0)
        _dragRect = Qt.rect(0, 0, 0, 0)
        _targetPosition = -1
        _hovered = -1
    }

    function _preTransformState() {
        const sizes = [], offsets = []
        for (let k = 0; k < cells.count; ++k) {
            const c = _cell(k)
            sizes.push(Qt.size(c.width, c.height))
            offsets.push(Qt.point(c.x, c.y))
        }
        _sizes = sizes
        _offsets = offsets
        _gridOrigin = superGrid.mapToItem(null, 0, 0)
        _gridSize = Qt.size(superGrid.width, superGrid.height)
    }

    function _handleDragStarted(i, scenePress) {
        _initState()
        _onChildrenChange()
        _preTransformState()
        _dragIndex = i
        _dragSize = _sizes[i]
        _targetPosition = i
        _targetOffset = _offsets[i]
        _dragRect = Qt.rect(_offsets[i].x + _gridOrigin.x, _offsets[i].y + _gridOrigin.y, _sizes[i].width, _sizes[i].height)
        _grab = Qt.point(scenePress.x - _dragRect.x, scenePress.y - _dragRect.y)
        _pointer = scenePress
        _scroller = _findScrollView()
        // The view scrolls for the drag only; it must not take the pointer.
        _holdScroller(true)
    }

    property bool _scrollerWasInteractive: true
    function _holdScroller(hold) {
        if (!_scroller)
            return
        if (hold) {
            _scrollerWasInteractive = _scroller.interactive
            _scroller.interactive = false
        } else {
            _scroller.interactive = _scrollerWasInteractive
            _scroller = null
        }
    }
    Component.onDestruction: _holdScroller(false)

    function _handleDragUpdate(scenePos) {
        _dragRect = Qt.rect(_dragRect.x, _dragRect.y + scenePos.y - _pointer.y, _dragRect.width, _dragRect.height)
        _pointer = scenePos
        if (_scroller)
            autoScroll.start()
        // An item counts when the pointer enters it; the dragged one's own
        // place is no target.
        const local = superGrid.mapFromItem(null, scenePos.x, scenePos.y)
        let over = -1
        for (let k = 0; k < cells.count; ++k) {
            const c = _cell(k)
            if (k === _dragIndex || !c)
                continue
            const x = c.x + c.translation.x, y = c.y + c.translation.y
            if (local.x >= x && local.x < x + c.width && local.y >= y && local.y < y + c.height) {
                over = k
                break
            }
        }
        if (over !== _hovered) {
            _hovered = over
            if (over >= 0) {
                _pendingHover = over
                hoverDebounce.restart()
            }
        }
    }

    function _handleWill(t) {
        if (_dragIndex < 0 || _dragIndex > _offsets.length - 1)
            return
        const p = _order.indexOf(t)
        if (p < 0 || p === _targetPosition)
            return
        _order = SuperGridLayout.moveInOrder(_order, _targetPosition, p)
        _targetPosition = p
        _transform()
    }

    // Slides every item from where it is shown to its slot in `_order`;
    // `done` runs when the slide ends, unless another slide or a reset comes
    // first.
    function _transform(done) {
        const sizesInOrder = _order.map(function (q) { return _sizes[q] })
        const places = SuperGridLayout.slotOffsets(sizesInOrder, _gridSize, mainAxisSpacing, crossAxisSpacing)
        const shownNow = []
        for (let q = 0; q < cells.count; ++q)
            shownNow.push(_cell(q) ? _cell(q).translation : Qt.point(0, 0))
        slideDriver.stop()
        _slide = 0
        for (let q = 0; q < cells.count; ++q)
            if (_cell(q))
                _cell(q).slideBetween(shownNow[q], shownNow[q])
        for (let k = 0; k < _order.length; ++k) {
            const q = _order[k]
            const slot = places[k]
            _cell(q).slideBetween(shownNow[q], Qt.point(slot.x - _offsets[q].x, slot.y - _offsets[q].y))
        }
        if (_targetPosition !== -1)
            _targetOffset = places[_targetPosition]
        _slideDone = done || null
        slideDriver.restart()
    }

    function _handleDragEnd() {
        hoverDebounce.stop()
        autoScroll.stop()
        _holdScroller(false)
        if (_targetPosition === -1)
            return
        const next = _shown.slice()
        const moved = next.splice(_dragIndex, 1)[0]
        next.splice(_targetPosition, 0, moved)
        _items = next
        _flyFrom = feedback.position
        _flyTo = _targetOffset
        _flyTime = 0
        _fakeDragActive = true
        _transformPromise = new Promise(function (resolve) { superGrid._transformResolve = resolve })
        flyIn.duration = Math.max(1, Math.round(SuperGridLayout.flyInDuration() * 1000))
        flyIn.to = SuperGridLayout.flyInDuration()
        flyIn.restart()
    }

    function _flyInEnded() {
        if (_transformResolve)
            _transformResolve(true)
        _transformResolve = null
        const next = _items
        _fakeDragActive = false
        _shown = next
        _initState()
    }

    function _handleDelete(i) {
        _preTransformState()
        const o = _order.slice()
        const at = o.indexOf(i)
        if (at >= 0)
            o.splice(at, 1)
        _order = o
        _transform(function () {
            const next = _shown.slice()
            next.splice(i, 1)
            superGrid._deleting = false
            superGrid._shown = next
            superGrid._initState()
        })
    }

    function _findScrollView() {
        for (let p = superGrid.parent; p; p = p.parent)
            if (p.contentY !== undefined && typeof p.flick === "function")
                return p
        return null
    }

    // Scrolls the enclosing view while the dragged rectangle reaches past
    // one of its edges, by the overshoot every 25 ms.
    Timer {
        id: autoScroll
        interval: 25
        repeat: true
        onTriggered: {
            const view = superGrid._scroller
            if (!view || !superGrid.dragging) {
                stop()
                return
            }
            const top = view.mapToItem(null, 0, 0).y
            const r = superGrid._dragRect
            let delta = 0
            if (r.y < top)
                delta = r.y - top
            else if (r.y + r.height > top + view.height)
                delta = r.y + r.height - top - view.height
            const lo = view.originY, hi = view.originY + Math.max(0, view.contentHeight - view.height)
            const next = Math.max(lo, Math.min(hi, view.contentY + delta))
            if (delta === 0 || next === view.contentY)
                stop()
            else
                view.contentY = next
        }
    }

    Timer {
        id: hoverDebounce
        interval: 300
        onTriggered: superGrid._handleWill(superGrid._pendingHover)
    }

    NumberAnimation {
        id: slideDriver
        target: superGrid
        property: "_slide"
        from: 0
        to: 1
        duration: 300
        onFinished: {
            const done = superGrid._slideDone
            superGrid._slideDone = null
            if (done)
                done()
        }
    }

    NumberAnimation {
        id: flyIn
        target: superGrid
        property: "_flyTime"
        from: 0
        onFinished: superGrid._flyInEnded()
    }

    SequentialAnimation {
        running: superGrid.visible
        loops: Animation.Infinite
        NumberAnimation {
            target: superGrid; property: "_shake"; from: -0.012; to: 0.012; duration: 120
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0]
        }
        NumberAnimation {
            target: superGrid; property: "_shake"; from: 0.012; to: -0.012; duration: 120
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0]
        }
    }

    RenderGrid {
        id: grid
        width: superGrid.width
        mainAxisSpacing: superGrid.mainAxisSpacing
        crossAxisSpacing: superGrid.crossAxisSpacing
        crossAxisCount: superGrid.crossAxisCount
        // While an item flies in, nothing takes input.
        enabled: superGrid._acceptsInput

        Repeater {
            id: cells
            model: superGrid._shown
            onItemAdded: superGrid._onChildrenChange()
            onItemRemoved: superGrid._onChildrenChange()

            GridItem {
                id: cell
                required property var modelData
                required property int index
                readonly property bool isDragged: superGrid._dragIndex === index
                readonly property bool wiggles: !superGrid._fakeDragActive && !isDragged
                property point slideFrom: Qt.point(0, 0)
                property point slideTo: Qt.point(0, 0)
                // The translation shown now.
                readonly property point translation: isDragged && superGrid._fakeDragActive
                    ? Qt.point(superGrid._flyPosition.x - x, superGrid._flyPosition.y - y)
                    : Qt.point(slideFrom.x + (slideTo.x - slideFrom.x) * superGrid._slideEased,
                               slideFrom.y + (slideTo.y - slideFrom.y) * superGrid._slideEased)
                // A new factor each time the item is built.
                readonly property real shakeFactor: 0.7 + Math.random() * 0.3
                readonly property Item content: body.content

                objectName: "superGridItem" + index
                crossAxisCellCount: modelData.crossAxisCellCount || 1
                mainAxisCellCount: modelData.mainAxisCellCount || 0
                z: isDragged ? 1 : 0

                function slideBetween(a, b) {
                    slideFrom = a
                    slideTo = b
                }
                function resetSlide() { slideBetween(Qt.point(0, 0), Qt.point(0, 0)) }
                function deleteItem() {
                    if (!superGrid._acceptsInput || !badge.visible)
                        return
                    superGrid._deleting = true
                    body.showDelete = false
                    deleteOut.restart()
                }

                Item {
                    id: slot
                    implicitHeight: body.implicitHeight
                    transform: [
                        Translate { x: cell.translation.x; y: cell.translation.y },
                        Rotation {
                            origin.x: slot.width / 2
                            origin.y: slot.height / 2
                            angle: cell.wiggles ? superGrid._shake * cell.shakeFactor * 180 / Math.PI : 0
                        }
                    ]

                    Item {
                        id: body
                        property Item content: null
                        property bool showDelete: true
                        width: slot.width
                        height: slot.height
                        implicitHeight: content ? content.height : 0
                        transformOrigin: Item.Center
                        opacity: cell.isDragged && !superGrid._fakeDragActive ? 0.6 : 1
                        Component.onCompleted: {
                            if (superGrid.delegate)
                                content = superGrid.delegate.createObject(body, { modelData: cell.modelData })
                        }
                        Binding { target: body.content; property: "width"; value: body.width; when: !!body.content }
                        Binding { target: body.content; property: "height"; value: body.height; when: !!body.content && cell.mainAxisCellCount > 0 }
                        // The content takes no input in arrangement mode; a drag
                        // takes the press over from this area.
                        MouseArea {
                            anchors.fill: parent
                            z: 1
                            hoverEnabled: true
                            DragHandler {
                                target: null
                                enabled: superGrid._acceptsInput || cell.isDragged
                                onActiveChanged: {
                                    if (active)
                                        superGrid._handleDragStarted(cell.index, centroid.scenePressPosition)
                                    else if (cell.isDragged)
                                        superGrid._handleDragEnd()
                                }
                                onCentroidChanged: if (active) superGrid._handleDragUpdate(centroid.scenePosition)
                            }
                        }
                    }

                    SequentialAnimation {
                        id: deleteOut
                        ParallelAnimation {
                            NumberAnimation {
                                target: body; property: "scale"; from: 1; to: 0.4; duration: 300
                                easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 1.0, 1.0, 1.0, 1.0]
                            }
                            NumberAnimation {
                                target: body; property: "opacity"; from: 1; to: 0; duration: 300
                                easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0.0, 1.0, 1.0, 1.0, 1.0]
                            }
                        }
                        ScriptAction { script: superGrid._handleDelete(cell.index) }
                    }

                    // The delete badge, over the top-right corner and
                    // reaching 8 pixels past it.
                    QQC.AbstractButton {
                        id: badge
                        objectName: "superGridDelete" + cell.index
                        visible: body.showDelete && cell.wiggles
                        x: slot.width - width + 8
                        y: -8
                        z: 2
                        width: 24
                        height: 24
                        padding: 2
                        onClicked: cell.deleteItem()
                        contentItem: CommonIcon { iconName: "close"; size: 20; width: 20; height: 20; color: Theme.textOnPrimary }
                        background: Rectangle { radius: 12; color: badge.down ? Qt.darker(Theme.primary, 1.1) : Theme.primary }
                    }
                }
            }
        }
    }

    // The image under the pointer while an item is dragged.
    Item {
        id: feedback
        readonly property point position: Qt.point(superGrid._pointer.x - superGrid._grab.x - superGrid._gridOrigin.x,
                                                   superGrid._pointer.y - superGrid._grab.y - superGrid._gridOrigin.y)
        visible: superGrid.dragging
        x: position.x
        y: position.y
        z: 3
        width: superGrid._dragSize.width
        height: superGrid._dragSize.height
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: Theme.surfaceContainerLow
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: ElevationEffect { elevation: 6 }
        }
        ShaderEffectSource {
            anchors.fill: parent
            visible: GraphicsInfo.api !== GraphicsInfo.Software && !!sourceItem
            sourceItem: superGrid.dragging && superGrid._cell(superGrid._dragIndex) ? superGrid._cell(superGrid._dragIndex).content : null
            live: true
        }
    }
}
