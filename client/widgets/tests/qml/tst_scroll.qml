import QtQuick
import QtQuick.Controls
import QtTest
import Talvane.Widgets
import Talvane.Widgets.Native

Item {
    id: root
    width: 400
    height: 400

    // A page view that builds only the page on screen.
    Component {
        id: pages
        ListView {
            id: view
            property bool keepPages: true
            width: 200; height: 100
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            cacheBuffer: 0
            model: 3
            delegate: KeepScope {
                width: 200; height: 100
                key: index
                keep: view.keepPages
                sourceComponent: TextField { objectName: "page" }
            }
        }
    }
    Component {
        id: longList
        ListView {
            width: 200; height: 100
            model: 50
            delegate: Rectangle { width: 200; height: 20 }
        }
    }
    Component {
        id: shrinkingList
        ListView {
            width: 200; height: 100
            model: ListModel {
                Component.onCompleted: { for (let i = 0; i < 50; ++i) append({ n: i }) }
            }
            delegate: Rectangle { width: 200; height: 20 }
        }
    }
    Component {
        id: wideList
        ListView {
            width: 200; height: 100
            orientation: ListView.Horizontal
            model: 50
            delegate: Rectangle { width: 20; height: 100 }
        }
    }
    Component {
        id: snappingPages
        ListView {
            width: 200; height: 100
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            model: 3
            delegate: Rectangle { width: 200; height: 100 }
        }
    }
    Component {
        id: behaviorFor
        BaseScrollBehavior {}
    }
    Component {
        id: hiddenFor
        HiddenBarScrollBehavior {}
    }
    Component {
        id: physicsFor
        NextClampingScrollPhysics {}
    }
    Component {
        id: masked
        DisabledMask {
            width: 40; height: 20
            Rectangle { objectName: "fill"; anchors.fill: parent; color: "#ff0000" }
        }
    }

    TestCase {
        name: "Scroll"
        when: windowShown

        // A slow mouse drag, as a hand would make it.
        function drag(item, x, y, dy) {
            mousePress(item, x, y)
            for (let i = 1; i <= 10; ++i)
                mouseMove(item, x, y + dy * i / 10, 10)
            mouseRelease(item, x, y + dy, Qt.LeftButton, Qt.NoModifier, 10)
        }

        function pageOf(view, index) {
            view.positionViewAtIndex(index, ListView.Beginning)
            waitForRendering(view)
            return view.itemAtIndex(index)
        }

        function test_keepScopeKeepsAPageScrolledOut_data() {
            return [
                { tag: "kept", keep: true, text: "typed" },
                { tag: "not kept", keep: false, text: "" },
            ]
        }
        function test_keepScopeKeepsAPageScrolledOut(data) {
            const view = createTemporaryObject(pages, root, { keepPages: data.keep })
            const first = pageOf(view, 0)
            const field = first.item
            verify(field)
            field.text = "typed"
            pageOf(view, 2)
            tryCompare(view, "currentIndex", 2)
            // The first delegate is gone; a kept page lives on without it.
            compare(view.itemAtIndex(0), null)
            const back = pageOf(view, 0)
            verify(back.item)
            compare(back.item.text, data.text)
            compare(back.item === field, data.keep)
            compare(back.item.parent, back)
        }

        function test_barOnDesktopVerticalOnly_data() {
            return [
                { tag: "linux vertical", list: longList, platform: "linux", bar: true },
                { tag: "windows vertical", list: longList, platform: "windows", bar: true },
                { tag: "macos vertical", list: longList, platform: "osx", bar: true },
                { tag: "android", list: longList, platform: "android", bar: false },
                { tag: "ios", list: longList, platform: "ios", bar: false },
                { tag: "horizontal", list: wideList, platform: "linux", bar: false },
                { tag: "hidden", list: longList, platform: "linux", bar: false, hidden: true },
            ]
        }
        function test_barOnDesktopVerticalOnly(data) {
            const list = createTemporaryObject(data.list, root)
            const b = createTemporaryObject(data.hidden ? hiddenFor : behaviorFor, root,
                                            { flickable: list, platform: data.platform })
            compare(b.showsBar, data.bar)
            compare(b.visible, data.bar)
        }

        function test_mouseDragScrollsAndTheBarFollows() {
            const list = createTemporaryObject(longList, root)
            const b = createTemporaryObject(behaviorFor, root, { flickable: list, platform: "linux" })
            compare(b.scrollBar.size, list.visibleArea.heightRatio)
            drag(list, 100, 80, -60)
            tryVerify(function () { return list.contentY > 0 })
            tryVerify(function () { return !list.moving })
            compare(b.scrollBar.position, list.visibleArea.yPosition)
            // Dragging the thumb scrolls the list.
            const before = list.contentY
            drag(b.scrollBar, 3, 20, 40)
            verify(list.contentY > before)
        }

        function test_clampingPhysicsStopsAtTheEdgesAndSnapsWhenContentShrinks() {
            const list = createTemporaryObject(shrinkingList, root)
            createTemporaryObject(physicsFor, root, { flickable: list })
            compare(list.boundsBehavior, Flickable.StopAtBounds)
            // Dragging past the start does not overscroll.
            drag(list, 100, 10, 80)
            compare(list.contentY, list.originY)
            list.positionViewAtEnd()
            waitForRendering(list)
            verify(list.contentY > 500)
            list.model.remove(8, 42)
            // No animation back: the offset is at the new end at once.
            compare(list.contentY, Math.max(0, list.contentHeight - list.height) + list.originY)
            list.flick(0, -4000)
            tryVerify(function () { return !list.flicking })
            compare(list.contentY, list.contentHeight - list.height + list.originY)
        }

        // A fling travels the clamping curve's distance in its time (from
        // the spline formula: see the C++ table) and stops at the edges.
        function test_flingFollowsTheClampingCurve_data() {
            return [
                { tag: "slow", velocity: 100, pixels: 3.566, ms: 84 },
                { tag: "medium", velocity: 1000, pixels: 194.31, ms: 458 },
                { tag: "fast", velocity: 2500, pixels: 953.75, ms: 900 },
                { tag: "backwards", velocity: -1000, pixels: -194.31, ms: 458, from: 400 },
                { tag: "into the end", velocity: 2500, pixels: 100, ms: 900, from: 3800 },
                { tag: "physics", velocity: 1000, pixels: 194.31, ms: 458, physics: true },
            ]
        }
        function test_flingFollowsTheClampingCurve(data) {
            const list = createTemporaryObject(longList, root, { model: 200 })
            const b = createTemporaryObject(data.physics ? physicsFor : behaviorFor, root,
                                            { flickable: list })
            compare(list.maximumFlickVelocity, 8000)
            list.contentY = data.from || 0
            const start = list.contentY
            b.fling.start(true, data.velocity)
            verify(b.fling.running)
            // It runs for the curve's time (read off the animation: a loaded
            // machine's clock says nothing about it).
            fuzzyCompare(b.fling._anim.duration, data.ms, 1)
            tryVerify(function () { return !b.fling.running }, 3000)
            fuzzyCompare(list.contentY - start, data.pixels, 0.01)
        }

        function test_aReleasedDragFlingsAlongTheCurveAndADragTakesOver() {
            const list = createTemporaryObject(longList, root)
            const b = createTemporaryObject(behaviorFor, root, { flickable: list })
            drag(list, 100, 90, -70)
            verify(b.fling.running)
            verify(b.fling.velocity > 0)
            const start = b.fling.startY
            tryVerify(function () { return !b.fling.running })
            fuzzyCompare(list.contentY - start, Fling.distance(b.fling.velocity), 0.01)
            // Dragging again during a fling takes the content over from it.
            drag(list, 100, 90, -70)
            verify(b.fling.running)
            mousePress(list, 100, 50)
            for (let i = 1; i <= 5; ++i)
                mouseMove(list, 100, 50 + 4 * i, 10)
            tryVerify(function () { return list.dragging })
            verify(!b.fling.running)
            mouseRelease(list, 100, 70, Qt.LeftButton, Qt.NoModifier, 10)
            tryVerify(function () { return !b.fling.running && !list.moving })
            // A press alone holds it where it is.
            drag(list, 100, 90, -70)
            verify(b.fling.running)
            mousePress(list, 100, 50)
            verify(!b.fling.running)
            const held = list.contentY
            wait(50)
            compare(list.contentY, held)
            mouseRelease(list, 100, 50)
        }

        function test_aSnappingPageViewKeepsItsOwnFling() {
            const view = createTemporaryObject(snappingPages, root)
            const b = createTemporaryObject(behaviorFor, root, { flickable: view })
            mousePress(view, 180, 50)
            for (let i = 1; i <= 12; ++i)
                mouseMove(view, 180 - 10 * i, 50, 10)
            mouseRelease(view, 60, 50, Qt.LeftButton, Qt.NoModifier, 10)
            verify(!b.fling.running)
            tryVerify(function () { return !view.moving })
            compare(view.contentX, 200)
        }

        function test_disabledMaskDrawsThroughTheGreyFilter() {
            const m = createTemporaryObject(masked, root)
            waitForRendering(m)
            verify(!m.greyShown)
            m.disabled = true
            tryVerify(function () { return m.greyShown })
            const grey = findChild(m, "maskGrey")
            // Red: 0.2126 * 255 + 30 = 84.2.
            const p = grey.pixel(5, 5)
            compare(Math.round(p.r * 255), 84)
            compare(Math.round(p.g * 255), 84)
            compare(Math.round(p.b * 255), 84)
            compare(p.a, 1)
            // A new picture is taken on resizing, though the content is hidden
            // behind the grey one by then: blue is 0.0722 * 255 + 30 = 48.4.
            findChild(m, "fill").color = "#0000ff"
            m.width = 41
            tryVerify(function () { return Math.round(grey.pixel(5, 5).b * 255) === 48 })
            m.disabled = false
            verify(!m.greyShown)
        }
    }
}
