import QtQuick
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 400
    height: 400

    Component {
        id: crossSlide
        AnimatedCrossSlide {
            width: 200
            first: Rectangle { implicitHeight: 40 }
            second: Rectangle { implicitHeight: 80 }
        }
    }
    Component { id: expandIcon; CommonExpandIcon {} }
    Component {
        id: nullStatus
        NullStatus {
            width: 400
            height: 400
            label: "No data"
            illustration: Rectangle { width: 100; height: 100 }
        }
    }
    Component {
        id: images
        ImageCacheWidget {
            width: 20
            height: 20
            fallback: Component { Rectangle { objectName: "fallbackRect" } }
        }
    }
    Component {
        id: scaled
        FadeRotationScaleBox {
            width: 40; height: 40
            sourceComponent: Rectangle { width: 10; height: 10 }
        }
    }

    Component {
        id: tooltipText
        TooltipText { text: "a fairly long label for a small box" }
    }

    TestCase {
        name: "Effects"
        when: windowShown

        function test_crossSlideStartsOnItsStateWithoutAnimating() {
            const s = createTemporaryObject(crossSlide, root, { crossSlideState: "showSecond" })
            compare(s.progress, 1)
            verify(!s.animating)
            compare(s.topView, s.second)
            compare(s.implicitHeight, 80)
            s.crossSlideState = "showFirst"
            verify(s.animating)
            // The first view comes back in from the left.
            tryVerify(function () { return s.progress > 0 && s.progress < 1 })
            const holder = s.first.parent
            verify(holder.x < 0)
            tryCompare(s, "progress", 0)
            compare(holder.x, 0)
            compare(s.implicitHeight, 40)
        }

        function test_crossSlideReversesFromWhereItIs() {
            // Long enough that a slow poll still catches it mid-way.
            const s = createTemporaryObject(crossSlide, root, { duration: 1000 })
            s.crossSlideState = "showSecond"
            tryVerify(function () { return s.progress > 0.3 })
            s.crossSlideState = "showFirst"
            const p = s.progress
            verify(p > 0.3 && p < 1)
            // Every value on the way back lies below where it turned; a loaded
            // machine may draw no frame for a while, so watch the values, not the clock.
            let highest = p
            s.progressChanged.connect(function () { highest = Math.max(highest, s.progress) })
            verify(s.animating)
            tryCompare(s, "progress", 0)
            compare(highest, p)
        }

        function test_expandIcon() {
            const open = createTemporaryObject(expandIcon, root, { expand: true })
            compare(open.turns, 0.5)
            open.expand = false
            tryVerify(function () { return open.turns > 0 && open.turns < 0.5 })
            tryCompare(open, "turns", 0)
            const closed = createTemporaryObject(expandIcon, root)
            compare(closed.turns, 0)
        }

        function test_switcherOvershootsWhileANewChildComesIn() {
            const box = createTemporaryObject(scaled, root, { key: 1 })
            box.key = 2
            let peak = 0
            tryVerify(function () {
                const v = box.currentLook
                if (v) peak = Math.max(peak, v.scale)
                return peak > 1.0
            }, 1000)
        }

        function test_tooltipOnlyWhenTheTextIsCut() {
            const t = createTemporaryObject(tooltipText, root, { width: 40 })
            verify(t.cut)
            t.width = t.implicitWidth + 10
            verify(!t.cut)
        }

        function test_nullStatusSitsAboveTheCentre() {
            const s = createTemporaryObject(nullStatus, root)
            const column = findChild(s, "nullColumn")
            compare(column.spacing, 16)
            // A quarter of the way from the centre towards the top.
            compare(column.y, (400 - column.height) / 2 * 0.75)
        }

        function test_imagesThatAreNotNetworkAddressesShowTheFallback_data() {
            return [ { tag: "asset", url: "assets/images/pay.png" }, { tag: "relative", url: "pay.png" },
                     { tag: "ftp", url: "ftp://127.0.0.1/pay.png" } ]
        }
        function test_imagesThatAreNotNetworkAddressesShowTheFallback(data) {
            const w = createTemporaryObject(images, root, { url: data.url })
            wait(50)
            verify(!w.cache.busy)
            compare(String(w.cache.file), "")
            verify(findChild(w, "fallbackRect") !== null)
        }
    }
}
