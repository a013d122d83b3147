import QtQuick
import QtQuick.Controls
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 800
    height: 600

    Binding { target: ShellState; property: "viewWidth"; value: root.width }
    Binding { target: ShellState; property: "viewHeight"; value: root.height }
    Binding { target: ShellState; property: "navigator"; value: nav }

    Navigator {
        id: nav
        anchors.fill: parent
        initialItem: Item {}
    }

    property int exits: 0
    Connections {
        target: ShellState
        function onExitRequested() { root.exits++ }
    }

    Component {
        id: blockingPage
        Item { SystemBackBlock {} }
    }
    Component {
        id: guardedPage
        Item {
            property bool allow: false
            property int asked: 0
            CommonPopScope {
                popCheck: function () {
                    parent.asked++
                    return Promise.resolve(parent.allow)
                }
            }
        }
    }
    Component {
        id: searchPage
        CommonScaffold {
            title: "Logs"
            property var reports: []
            searchState: ({ autoAddSearch: true, query: null, onSearch: function (t) { reports.push(t); reports = reports } })
            Item {}
        }
    }

    SignalSpy { id: keywordSpy; signalName: "keywordsUpdate" }

    Component {
        id: fabPage
        CommonScaffold {
            width: 300
            height: 300
            title: "List"
            scrollTarget: list
            floatingActionButton: Rectangle { objectName: "fab"; implicitWidth: 56; implicitHeight: 56 }
            ListView {
                id: list
                objectName: "list"
                anchors.fill: parent
                model: 100
                delegate: Rectangle { width: 300; height: 40 }
            }
        }
    }

    TestCase {
        name: "BackHandling"
        when: windowShown

        function cleanup() {
            while (nav.depth > 1)
                nav.closeTop(undefined)
            tryCompare(nav, "busy", false)
            tryCompare(ShellState, "backBlocked", false)
            root.exits = 0
        }

        function test_backIsBlockedWhileABlockingPageIsShown() {
            nav.pushPage(blockingPage)
            tryCompare(ShellState, "backBlocked", true)
            verify(!ShellState.backOrExit())
            compare(nav.depth, 2)
            compare(root.exits, 0)
            nav.closeTop(undefined)
            tryCompare(ShellState, "backBlocked", false)
            verify(ShellState.backOrExit())
            compare(root.exits, 1)
        }

        function test_popScopeDecides() {
            nav.pushPage(guardedPage)
            nav.pushPage(guardedPage)
            tryCompare(nav, "busy", false)
            const page = nav.currentItem
            nav.requestPop()
            tryCompare(page, "asked", 1)
            wait(50)
            compare(nav.depth, 3)
            page.allow = true
            nav.requestPop()
            tryCompare(nav, "depth", 2)
            // Exactly once: the page below is not popped as well.
            wait(50)
            compare(nav.depth, 2)
        }

        function test_searchModeOnAPage() {
            nav.pushPage(searchPage)
            tryCompare(nav, "busy", false)
            const page = nav.currentItem
            const searchButton = findChild(page, "searchButton")
            verify(searchButton.visible)
            mouseClick(searchButton)
            verify(page.searching)
            tryCompare(ShellState, "backBlocked", true)
            const field = findChild(page, "searchField")
            field.text = "abc"
            compare(page.reports, ["abc"])
            // First close clears the text, the second leaves search mode.
            mouseClick(findChild(page, "closeButton"))
            compare(page.reports, ["abc", ""])
            verify(page.searching)
            mouseClick(findChild(page, "closeButton"))
            verify(!page.searching)
            compare(page.reports, ["abc", ""])
            tryCompare(ShellState, "backBlocked", false)

            // A pop request while searching leaves search mode, reporting "" once.
            mouseClick(searchButton)
            field.text = "x"
            nav.requestPop()
            tryVerify(function () { return !page.searching })
            compare(page.reports, ["abc", "", "x", ""])
            compare(nav.depth, 2)
            nav.requestPop()
            tryCompare(nav, "depth", 1)
        }

        function test_backArrowReportsTheEmptyTextOnce() {
            nav.pushPage(searchPage)
            tryCompare(nav, "busy", false)
            const page = nav.currentItem
            page.enterSearch()
            const back = findChild(page, "backButton")
            tryVerify(function () { return back.visible && back.width > 0 && back.x >= 0 })
            waitForRendering(page)
            mouseClick(back)
            verify(!page.searching)
            compare(page.reports, [""])
        }

        function test_noSearchButtonWithoutAutoAddSearch() {
            const page = createTemporaryObject(searchPage, root, { searchState: { autoAddSearch: false, query: null } })
            verify(!findChild(page, "searchButton").visible)
        }

        function test_floatingButtonFollowsTheScrollDirection() {
            const page = createTemporaryObject(fabPage, root)
            const list = findChild(page, "list")
            const fab = findChild(page, "fab")
            compare(page.extended, false)
            mouseDrag(list, 150, 200, 0, -120)
            tryVerify(function () { return !list.moving })
            compare(page.extended, false)
            mouseDrag(list, 150, 50, 0, 100)
            tryCompare(page, "extended", true)
            mouseDrag(list, 150, 200, 0, -100)
            tryCompare(page, "extended", false)
            verify(fab.visible)
        }

        function test_keywordChips() {
            const page = createTemporaryObject(searchPage, root, { width: 400, height: 300 })
            keywordSpy.target = page
            keywordSpy.clear()
            tryCompare(keywordSpy, "count", 1)
            compare(keywordSpy.signalArguments[0][0], [])
            page.addKeyword("a")
            page.addKeyword("b")
            page.addKeyword("a")
            compare(page.keywords, ["a", "b"])
            tryVerify(function () { return keywordSpy.count >= 2 })
            compare(keywordSpy.signalArguments[keywordSpy.count - 1][0], ["a", "b"])
            const strip = findChild(page, "keywordStrip")
            verify(strip.visible)
            compare(strip.spacing, 8)
            compare(strip.padding, 16)
            const chip = findChild(strip, "chip-a")
            const other = findChild(strip, "chip-b")
            tryVerify(function () { return chip.width > 0 && other.x >= chip.x + chip.width })
            waitForRendering(page)
            compare(chip.type, "delete")
            // The chip itself does not delete; its mark does.
            mouseClick(chip, 5, chip.height / 2)
            compare(page.keywords, ["a", "b"])
            mouseClick(findChild(chip, "deleteMark"))
            compare(page.keywords, ["b"])
            tryVerify(function () { const a = keywordSpy.signalArguments; return JSON.stringify(a[a.length - 1][0]) === '["b"]' })
        }
    }

    Component {
        id: actionsRow
        ActionsRow {
            Rectangle { width: 10; height: 10 }
            Rectangle { width: 10; height: 10 }
            Rectangle { width: 10; height: 10 }
        }
    }

    TestCase {
        name: "ActionsRow"
        when: windowShown

        function test_gaps_data() {
            return [ { tag: "default", space: 4 }, { tag: "space 8", space: 8 } ]
        }
        function test_gaps(data) {
            const row = createTemporaryObject(actionsRow, root, { space: data.space })
            tryCompare(row, "implicitWidth", 30 + 2 * data.space + 8)
            compare(row.children[1].x - row.children[0].x, 10 + data.space)
            compare(row.children[2].x - row.children[1].x, 10 + data.space)
        }
    }
}
