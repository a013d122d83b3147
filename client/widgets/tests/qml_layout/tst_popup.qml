import QtQuick
import QtQuick.Controls as QQC
import QtTest
import Talvane.Widgets

// The window is 1000 x 700, as in a desktop window of that size.
Item {
    id: root
    width: 1000
    height: 700

    property var log: []

    Component {
        id: fixedBox
        CommonPopupBox {
            width: 40
            height: 40
            popup: Component { Rectangle { implicitWidth: 230; implicitHeight: 220; color: "grey" } }
            Rectangle { anchors.fill: parent; color: "black" }
        }
    }
    Component {
        id: menuBox
        CommonPopupBox {
            id: box
            property bool canUndo: false
            x: 900
            y: 10
            width: 40
            height: 40
            popup: Component {
                CommonPopupMenu {
                    items: [
                        { label: "Search", icon: "search", onPressed: function () { root.log.push("search:" + box.route.opened) } },
                        { label: "undo", icon: "undo", onPressed: box.canUndo ? function () { root.log.push("undo") } : null },
                        { label: "External fetch", icon: "arrow_downward", subItems: [
                            { label: "Import from URL", onPressed: function () { root.log.push("url:" + box.route.opened) } },
                            { label: "Import from file", onPressed: function () { root.log.push("file") } }
                        ] }
                    ]
                }
            }
            QQC.ToolButton { objectName: "anchorButton"; onClicked: box.open() }
        }
    }

    TestCase {
        name: "Popup"
        when: windowShown

        function init() { root.log = [] }

        function openAt(x, y) {
            const box = createTemporaryObject(fixedBox, root, { x: x, y: y })
            waitForRendering(box)
            const route = box.open()
            verify(route)
            tryCompare(route, "opened", true)
            return { box: box, route: route, content: route.content }
        }

        function test_placementNearTheWindowEdges_data() {
            return [
                { tag: "left of the anchor", x: 900, y: 10, px: 718, py: 2 },
                { tag: "pushed in at the left edge", x: 100, y: 10, px: 0, py: 2 },
                { tag: "pushed up from the bottom", x: 500, y: 650, px: 318, py: 464 },
                { tag: "right margin of 16", x: 990, y: 300, px: 754, py: 292 }
            ]
        }
        function test_placementNearTheWindowEdges(data) {
            const o = openAt(data.x, data.y)
            const c = o.content
            compare(c.parent.x, data.px)
            compare(c.parent.y, data.py)
            // Fully open, nothing is scaled any more.
            const p = c.mapToItem(null, 0, 0)
            fuzzyCompare(p.x, data.px, 0.5)
            fuzzyCompare(p.y, data.py, 0.5)
            o.box.close()
            tryCompare(o.box, "isOpen", false)
        }

        function test_menuFollowsItsAnchor() {
            const o = openAt(900, 10)
            o.box.x = 600
            tryCompare(o.content.parent, "x", 648 - 230)
            o.box.y = 100
            tryCompare(o.content.parent, "y", 92)
            o.box.close()
            tryCompare(o.box, "isOpen", false)
        }

        function test_growsInFromTheTopRightCorner() {
            const box = createTemporaryObject(fixedBox, root, { x: 900, y: 10 })
            waitForRendering(box)
            const route = box.open()
            tryVerify(function () { return route.progress > 0.05 && route.progress < 0.6 })
            const c = route.content
            // The top-right corner stays where it goes; the rest is smaller.
            const tr = c.mapToItem(null, c.width, 0)
            verify(tr.x > 940 && tr.x < 950)
            verify(c.mapToItem(null, 0, 0).x > 718)
            tryCompare(route, "progress", 1)
            box.close()
            tryCompare(box, "isOpen", false)
        }

        function test_tapOutsideCloses() {
            const o = openAt(500, 300)
            mouseClick(root, 50, 650)
            tryCompare(o.box, "isOpen", false)
        }

        function test_disabledEntriesAndTheSubMenu() {
            const box = createTemporaryObject(menuBox, root)
            waitForRendering(box)
            mouseClick(findChild(box, "anchorButton"))
            tryVerify(function () { return box.route && box.route.opened })
            const menu = box.route.content
            const search = findChild(menu, "popupItem0"), undo = findChild(menu, "popupItem1"), fetch = findChild(menu, "popupItem2")
            verify(search.enabled)
            verify(!undo.enabled)
            verify(fetch.enabled)
            // Dimmed to alpha 77 and not clickable.
            fuzzyCompare(undo.foreground.a, 77 / 255, 0.01)
            mouseClick(undo)
            wait(50)
            compare(root.log, [])
            verify(box.route.opened)
            // Every entry is as wide as the card, at least 200.
            verify(menu.width >= 200)
            compare(search.width, menu.width)
            compare(fetch.width, menu.width)

            mouseClick(fetch)
            const list = findChild(menu, "popupMainItems").parent.parent
            tryCompare(list, "progress", 1)
            compare(list.subTitle, "External fetch")
            verify(box.route.opened)
            mouseClick(findChild(menu, "popupBack"))
            tryCompare(list, "progress", 0)
            mouseClick(fetch)
            tryCompare(list, "progress", 1)
            const sub = findChild(menu, "popupSubMenu")
            const url = findChild(sub, "popupItem0")
            compare(url.text, "Import from URL")
            mouseClick(url)
            // The route was closing when the command ran.
            compare(root.log, ["url:false"])
            tryCompare(box, "isOpen", false)

            // A fresh opening starts on the main entries, evaluated anew.
            box.canUndo = true
            box.open()
            tryVerify(function () { return box.route && box.route.opened })
            const again = box.route.content
            compare(findChild(again, "popupMainItems").parent.parent.progress, 0)
            verify(findChild(again, "popupItem1").enabled)
            mouseClick(findChild(again, "popupItem1"))
            compare(root.log, ["url:false", "undo"])
            tryCompare(box, "isOpen", false)
        }
    }
}
