import QtQuick
import QtQuick.Controls
import QtTest
import Talvane.Widgets

// A window exactly 600 px wide: the mobile layout.
Item {
    id: root
    width: 600
    height: 700

    Binding { target: ShellState; property: "viewWidth"; value: root.width }
    Binding { target: ShellState; property: "viewHeight"; value: root.height }
    Binding { target: ShellState; property: "navigator"; value: nav }

    Navigator {
        id: nav
        anchors.fill: parent
        initialItem: Rectangle {
            color: "white"
            ListItem {
                id: openRow
                y: 100
                width: parent.width
                title: "Open"
                delegate: OpenDelegate {
                    id: openDelegate
                    page: pageComponent
                    maxWidth: 350
                    property var results: []
                    onChanged: function (v) { results.push(v); results = results }
                }
            }
        }
    }

    Component {
        id: pageComponent
        AdaptiveSheetScaffold {
            title: "Page"
            Text { text: "body" }
        }
    }
    Component {
        id: sheetComponent
        AdaptiveSheetScaffold {
            title: "Options"
            Rectangle { width: 10; height: 120 }
        }
    }

    TestCase {
        name: "MobileLayout"
        when: windowShown

        function cleanup() {
            while (nav.depth > 1)
                nav.closeTop(undefined)
            tryCompare(nav, "busy", false)
        }

        function test_pagesUseTheSharedAxisRoute() {
            verify(ShellState.isMobile)
            let result = "pending"
            nav.pushPage(pageComponent).then(function (r) { result = r })
            compare(nav.lastRoute, "sharedAxis")
            compare(nav.pushEnter, nav.axisEnter)
            // The incoming page moves along x while it comes in.
            tryVerify(function () { return nav.busy && nav.currentItem.x > 0 && nav.currentItem.x < 30 }, 1000)
            tryCompare(nav, "busy", false)
            compare(nav.currentItem.x, 0)
            compare(nav.currentItem.sheetType, "page")
            nav.currentItem.close("done")
            tryCompare(nav, "busy", false)
            compare(nav.depth, 1)
            tryVerify(function () { return result === "done" })
        }

        function test_sheetsAreBottomSheets() {
            let result = "pending"
            Sheets.showSheet(root, sheetComponent, {}).then(function (r) { result = r })
            compare(Sheets.lastPresentation, "bottomSheet")
            const sheet = Sheets.lastSheet
            verify(sheet)
            tryCompare(sheet, "opened", true)
            compare(sheet.content.sheetType, "bottomSheet")
            verify(sheet.content.titleCentred)
            // At the bottom edge, at most 9/16 of the height.
            compare(sheet.y + sheet.height, root.height)
            verify(sheet.height <= root.height * 0.5625)
            // A tap on the barrier closes it without a result.
            mouseClick(root, 300, 20)
            tryVerify(function () { return result === undefined })
        }

        function test_extendPushesAPage() {
            let result = "pending"
            Sheets.showExtend(root, pageComponent, { maxWidth: 400, blur: true }).then(function (r) { result = r })
            compare(Sheets.lastPresentation, "page")
            tryCompare(nav, "busy", false)
            compare(nav.depth, 2)
            compare(nav.currentItem.sheetType, "page")
            nav.currentItem.close(undefined)
            tryVerify(function () { return result === undefined })
        }

        function test_openRowGrowsIntoItsPage() {
            openDelegate.results = []
            mouseClick(openRow)
            // The container transform runs, then the page is on the stack.
            tryCompare(nav, "depth", 2, 2000)
            compare(nav._routes[nav._routes.length - 1], "container")
            compare(openRow.opacity, 0)
            compare(nav.currentItem.sheetType, "page")
            nav.currentItem.close(42)
            tryCompare(openDelegate.results, "length", 1, 2000)
            compare(openDelegate.results[0], 42)
            compare(nav.depth, 1)
            tryCompare(openRow, "opacity", 1)
        }
    }
}
