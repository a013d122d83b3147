import QtQuick
import QtQuick.Controls
import QtTest
import Talvane.Widgets

// A window 601 px wide: one pixel past the mobile layout.
Item {
    id: root
    width: 601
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
        id: withAction
        AdaptiveSheetScaffold {
            title: "Edit"
            actions: [ Button { text: "Save" } ]
        }
    }

    TestCase {
        name: "DesktopLayout"
        when: windowShown

        function cleanup() {
            if (Sheets.lastSheet)
                Sheets.lastSheet.close()
            tryVerify(function () { return !Sheets.lastSheet })
            while (nav.depth > 1)
                nav.closeTop(undefined)
            tryCompare(nav, "busy", false)
        }

        function test_pagesFadeIn() {
            verify(!ShellState.isMobile)
            nav.pushPage(pageComponent)
            compare(nav.lastRoute, "fade")
            compare(nav.fadeDuration, 200)
            tryVerify(function () { return nav.busy && nav.currentItem.opacity > 0 && nav.currentItem.opacity < 1 }, 1000)
            compare(nav.currentItem.x, 0)
            tryCompare(nav, "busy", false)
            compare(nav.currentItem.opacity, 1)
        }

        function test_sheetsAreSideSheets_data() {
            return [
                { tag: "showSheet", extend: false, props: {}, width: 360 },
                { tag: "extend without maxWidth", extend: true, props: { blur: false }, width: 360 },
                { tag: "extend with maxWidth", extend: true, props: { maxWidth: 450, blur: true }, width: 450 },
            ]
        }
        function test_sheetsAreSideSheets(data) {
            let result = "pending"
            const open = data.extend ? Sheets.showExtend : Sheets.showSheet
            open(root, pageComponent, data.props).then(function (r) { result = r })
            compare(Sheets.lastPresentation, "sideSheet")
            const sheet = Sheets.lastSheet
            tryCompare(sheet, "opened", true)
            compare(sheet.content.sheetType, "sideSheet")
            compare(sheet.width, data.width)
            compare(sheet.height, root.height)
            compare(sheet.x + sheet.width, root.width)
            compare(sheet.blur, data.extend ? !!data.props.blur : true)
            // No actions: a close button and no back control.
            verify(sheet.content.showsClose)
            verify(!sheet.content.leadingAllowed)
            mouseClick(root, 50, 300)
            tryVerify(function () { return result === undefined })
        }

        function test_sideSheetSlidesInOnADeceleratingCurve() {
            const start = Date.now()
            Sheets.showSheet(root, pageComponent, {})
            const sheet = Sheets.lastSheet
            // A machine too busy to draw the slide in a few frames shows no
            // curve: that is said, not counted as a pass or a fault.
            if (sheet.progress > 0)
                skip("the sheet was " + sheet.progress + " in before the test could watch it")
            let halfIn = -1, allIn = -1, frames = 0
            sheet.progressChanged.connect(function () {
                const t = Date.now() - start
                ++frames
                if (halfIn < 0 && sheet.progress >= 0.5) halfIn = t
                if (allIn < 0 && sheet.progress >= 1) allIn = t
            })
            // Not tryCompare: its fuzzy match takes 0.99999 for 1, and this
            // curve lingers there for the slide's last frames.
            tryVerify(function () { return allIn >= 0 })
            if (frames < 3)
                skip("the slide took " + frames + " frames, too few to show its curve")
            // Half-way in well before half its time; a late first frame delays
            // both moments alike, so this holds on a loaded machine too.
            verify(halfIn >= 0)
            verify(halfIn < allIn * 0.45, "half in at " + halfIn + " ms of " + allIn)
        }

        function test_sideSheetWithAnActionHasNoCloseButton() {
            Sheets.showSheet(root, withAction, {})
            const sheet = Sheets.lastSheet
            tryCompare(sheet, "opened", true)
            verify(!sheet.content.showsClose)
            verify(sheet.content.leadingAllowed)
        }

        function test_forceFullPushesAPage() {
            Sheets.showExtend(root, pageComponent, { forceFull: true })
            compare(Sheets.lastPresentation, "page")
            tryCompare(nav, "busy", false)
            compare(nav.currentItem.sheetType, "page")
        }

        function test_openRowOpensASideSheetNoWiderThanItsMaximum() {
            openDelegate.results = []
            mouseClick(openRow)
            compare(Sheets.lastPresentation, "sideSheet")
            const sheet = Sheets.lastSheet
            tryCompare(sheet, "opened", true)
            compare(sheet.width, 350)
            sheet.content.close("saved")
            tryCompare(openDelegate.results, "length", 1)
            compare(openDelegate.results[0], "saved")
            compare(nav.depth, 1)
        }
    }
}
