import QtQuick
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 600
    height: 600

    Component {
        id: wall
        // 4 columns, stride 100.
        Grid {
            width: 392
            crossAxisCount: 4
            mainAxisSpacing: 8
            crossAxisSpacing: 8
            GridItem { objectName: "a"; crossAxisCellCount: 2; mainAxisCellCount: 1; Rectangle { color: "red" } }
            GridItem { objectName: "b"; crossAxisCellCount: 1; mainAxisCellCount: 2; Rectangle { color: "green" } }
            GridItem { objectName: "c"; crossAxisCellCount: 1; mainAxisCellCount: 1; Rectangle { color: "blue" } }
            GridItem { objectName: "d"; crossAxisCellCount: 2; mainAxisCellCount: 1; Rectangle { color: "grey" } }
        }
    }
    Component {
        id: natural
        Grid {
            width: 392
            crossAxisCount: 4
            mainAxisSpacing: 8
            crossAxisSpacing: 8
            GridItem { objectName: "wide"; crossAxisCellCount: 9; Rectangle { objectName: "wideContent"; implicitHeight: 40 } }
            Rectangle { objectName: "bare"; height: 30 }
            Rectangle { objectName: "hidden"; height: 30; visible: false }
            Repeater {
                model: 2
                GridItem { objectName: "rep" + index; crossAxisCellCount: 2; Rectangle { implicitHeight: 20 } }
            }
        }
    }
    Component {
        id: empty
        Grid { width: 300; crossAxisCount: 3; mainAxisSpacing: 8; crossAxisSpacing: 8 }
    }

    TestCase {
        name: "Grid"
        when: windowShown

        function rectOf(item) { return Qt.rect(item.x, item.y, item.width, item.height) }

        function test_mixedSpansGoToTheLowestFreePlace() {
            const g = createTemporaryObject(wall, root)
            g.forceLayout()
            // Talvane's grid, not the positioner of the same name.
            compare(g.crossAxisCount, 4)
            compare(rectOf(findChild(g, "a")), Qt.rect(0, 0, 192, 92))
            compare(rectOf(findChild(g, "b")), Qt.rect(200, 0, 92, 192))
            compare(rectOf(findChild(g, "c")), Qt.rect(300, 0, 92, 92))
            compare(rectOf(findChild(g, "d")), Qt.rect(0, 100, 192, 92))
            compare(g.height, 192)
            verify(!g.hasOverflow)
            // The content fills its cell.
            compare(findChild(g, "b").children[0].height, 192)
            // Fewer columns: the same children laid out again.
            g.crossAxisCount = 2
            g.forceLayout()
            compare(rectOf(findChild(g, "a")), Qt.rect(0, 0, 392, 192))
            compare(rectOf(findChild(g, "b")), Qt.rect(0, 200, 192, 392))
        }

        function test_naturalHeightsSpansAndSkippedChildren() {
            const g = createTemporaryObject(natural, root)
            g.forceLayout()
            const wide = findChild(g, "wide")
            compare(rectOf(wide), Qt.rect(0, 0, 392, 40))
            compare(rectOf(findChild(g, "bare")), Qt.rect(0, 48, 92, 30))
            const rep0 = findChild(g, "rep0"), rep1 = findChild(g, "rep1")
            compare(rep0.x, 100)
            compare(rep0.y, 48)
            compare(rep0.width, 192)
            compare(rep0.height, 20)
            // Column 3 alone is too narrow; under rep0 (76) is lower than
            // under the bare child (86).
            compare(rep1.x, 100)
            compare(rep1.y, 76)
            compare(findChild(g, "hidden").y, 0)
            // A child of natural height that grows moves the others.
            const before = rep1.y
            findChild(g, "wideContent").implicitHeight = 90
            tryCompare(rep1, "y", before + 50)
            compare(g.height, rep1.y + rep1.height)
        }

        function test_sameSpacingCausesNoNewLayout() {
            const g = createTemporaryObject(wall, root)
            tryVerify(function () { return g.layoutCount > 0 })
            wait(30)
            const n = g.layoutCount
            g.crossAxisSpacing = 8
            g.mainAxisSpacing = 8
            g.crossAxisCount = 4
            wait(30)
            compare(g.layoutCount, n)
            g.crossAxisSpacing = 4
            tryVerify(function () { return g.layoutCount > n })
            compare(findChild(g, "c").x, 3 * (392 + 4) / 4)
        }

        function test_emptyAndConstrainedGridsClip() {
            const e = createTemporaryObject(empty, root)
            e.forceLayout()
            compare(e.height, 0)
            // It wanted -8: the size differs, so painting is clipped.
            verify(e.hasOverflow)
            verify(e.clip)
            const g = createTemporaryObject(wall, root, { height: 100 })
            g.forceLayout()
            verify(g.hasOverflow)
            verify(g.clip)
            g.height = 192
            verify(!g.hasOverflow)
            verify(!g.clip)
        }
    }
}
