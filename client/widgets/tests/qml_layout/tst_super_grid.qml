import QtQuick
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 600
    height: 500

    Component {
        id: cardDelegate
        Rectangle {
            property var modelData
            objectName: "card-" + modelData.key
            color: "grey"
            border.color: "black"
        }
    }
    Component {
        id: superGrid
        // 4 columns of stride 100.
        SuperGrid {
            property int updates: 0
            x: 50
            y: 50
            width: 392
            crossAxisCount: 4
            mainAxisSpacing: 8
            crossAxisSpacing: 8
            delegate: cardDelegate
            onUpdated: updates += 1
        }
    }

    Component {
        id: scrolled
        Flickable {
            width: 500
            height: 200
            contentHeight: inner.height
            property alias grid: inner
            SuperGrid {
                id: inner
                width: 392
                crossAxisCount: 4
                mainAxisSpacing: 8
                crossAxisSpacing: 8
                delegate: cardDelegate
                gridItems: [0, 1, 2, 3, 4, 5].map(function (i) { return { key: "k" + i, crossAxisCellCount: 4, mainAxisCellCount: 1 } })
            }
        }
    }

    TestCase {
        name: "SuperGrid"
        when: windowShown

        function make(specs) {
            const items = specs.map(function (s) {
                return { key: s[0], crossAxisCellCount: s[1], mainAxisCellCount: 1 }
            })
            const g = createTemporaryObject(superGrid, root, { gridItems: items })
            waitForRendering(g)
            return g
        }
        function keys(list) { return list.map(function (i) { return i.key }).join("") }
        function cell(g, i) { return findChild(g, "superGridItem" + i) }
        function centre(c) { return c.mapToItem(root, c.width / 2, c.height / 2) }

        // Presses item `i` and moves the pointer past the drag threshold.
        function grab(g, i) {
            const p = centre(cell(g, i))
            mousePress(root, p.x, p.y)
            for (let s = 1; s <= 6; ++s)
                mouseMove(root, p.x + 4 * s, p.y + s, 10)
            tryVerify(function () { return g.dragging })
            return p
        }
        function moveTo(x, y) {
            for (let s = 0; s < 3; ++s)
                mouseMove(root, x + s, y, 10)
        }

        function test_droppingWithoutRestingKeepsTheOrderAndTells() {
            const g = make([["A", 1], ["B", 1], ["C", 1], ["D", 1]])
            compare(g.updates, 1)
            compare(g.length, 4)
            compare(g.crossCount, 4)
            const p = grab(g, 0)
            mouseRelease(root, p.x + 24, p.y + 6)
            verify(g.flying)
            compare(keys(g.items), "ABCD")
            tryCompare(g, "flying", false)
            compare(g.updates, 2)
            compare(keys(g.items), "ABCD")
        }

        function test_dragOverTheThirdAndBack() {
            const g = make([["A", 1], ["B", 1], ["C", 1], ["D", 1]])
            grab(g, 0)
            const c = centre(cell(g, 2))
            moveTo(c.x, c.y)
            tryCompare(g, "targetPosition", 2, 1000)
            compare(g.order, [1, 2, 0, 3])
            // B and C slide one place left.
            tryCompare(cell(g, 1).translation, "x", -100)
            tryCompare(cell(g, 2).translation, "x", -100)
            // Back over B, which now stands first.
            moveTo(50 + 46, 50 + 46)
            tryCompare(g, "targetPosition", 0, 1000)
            compare(g.order, [0, 1, 2, 3])
            tryCompare(cell(g, 1).translation, "x", 0)
            mouseRelease(root, 50 + 46, 50 + 46)
            compare(keys(g.items), "ABCD")
            tryCompare(g, "flying", false)
        }

        function test_onlyTheLastItemRestedOnCounts() {
            const g = make([["A", 1], ["B", 1], ["C", 1], ["D", 1]])
            grab(g, 0)
            const b = centre(cell(g, 1)), c = centre(cell(g, 2))
            const seen = []
            g.targetPositionChanged.connect(function () { seen.push(g.targetPosition) })
            const start = Date.now()
            moveTo(b.x, b.y)
            wait(150)
            if (Date.now() - start >= 250) {
                mouseRelease(root, b.x, b.y)
                skip("the machine held the test past the 300 ms rest on B")
            }
            moveTo(c.x, c.y)
            tryCompare(g, "targetPosition", 2, 1000)
            // B's rest was cut short, so it never became the target.
            compare(seen.indexOf(1), -1, "targets " + seen)
            compare(g.order, [1, 2, 0, 3])
            // The dragged item's own place is no target.
            const own = centre(cell(g, 0))
            mouseRelease(root, c.x, c.y)
            // Told at once, before the fly-in ends.
            compare(keys(g.items), "BCAD")
            verify(g.flying)
            // No badges and no drags while it flies in.
            verify(!findChild(g, "superGridDelete1").visible)
            mousePress(root, own.x, own.y)
            mouseMove(root, own.x + 30, own.y, 10)
            mouseMove(root, own.x + 40, own.y, 10)
            verify(!g.dragging)
            mouseRelease(root, own.x + 40, own.y)
            let done = false
            g.isTransformCompleter().then(function (v) { done = v })
            tryVerify(function () { return done })
            tryCompare(g, "flying", false)
            compare(g.updates, 2)
            // Rebuilt in the new order.
            compare(findChild(cell(g, 2), "card-A") !== null, true)
            verify(findChild(g, "superGridDelete1").visible)
        }

        function test_wideItemMovesBehindTwoNarrowOnes() {
            const g = make([["A", 2], ["B", 1], ["C", 1]])
            grab(g, 0)
            const c = centre(cell(g, 2))
            moveTo(c.x, c.y)
            tryCompare(g, "targetPosition", 2, 1000)
            compare(g.order, [1, 2, 0])
            // The places the grid gives B, C, A: B to column 0, C to 1, and
            // A's placeholder to columns 2 and 3.
            tryCompare(cell(g, 1).translation, "x", -200)
            tryCompare(cell(g, 2).translation, "x", -200)
            tryCompare(cell(g, 0).translation, "x", 200)
            mouseRelease(root, c.x, c.y)
            tryCompare(g, "flying", false)
            compare(keys(g.items), "BCA")
            tryCompare(cell(g, 2), "x", 200)
            compare(cell(g, 1).x, 100)
            compare(findChild(cell(g, 2), "card-A").width, 192)
        }

        function test_dragAtTheEdgeScrollsTheEnclosingView() {
            const view = createTemporaryObject(scrolled, root)
            waitForRendering(view)
            const g = view.grid
            compare(g.height, 592)
            grab(g, 0)
            // The dragged item reaches past the bottom of the view.
            moveTo(200, 190)
            verify(g.dragging)
            verify(!view.interactive)
            tryVerify(function () { return view.contentY > 100 }, 2000)
            mouseRelease(root, 200, 190)
            tryCompare(g, "flying", false)
            verify(view.interactive)
        }

        function test_deleteAnItemAndTheOnlyItem() {
            const g = make([["A", 1], ["B", 1], ["C", 1]])
            const badge = findChild(g, "superGridDelete1")
            verify(badge.visible)
            // The badge reaches past the item's top-right corner.
            const c = cell(g, 1)
            const corner = badge.mapToItem(c, badge.width, 0)
            // (It wiggles by up to 0.7 degrees.)
            fuzzyCompare(corner.x, c.width + 8, 1.5)
            fuzzyCompare(corner.y, -8, 1.5)
            mouseClick(badge)
            tryCompare(g, "length", 2, 2000)
            compare(keys(g.items), "AC")
            compare(g.updates, 2)
            tryCompare(cell(g, 1), "x", 100)

            const one = make([["A", 2]])
            mouseClick(findChild(one, "superGridDelete0"))
            tryCompare(one, "length", 0, 2000)
            compare(one.items, [])
            compare(one.updates, 2)
        }
    }
}
