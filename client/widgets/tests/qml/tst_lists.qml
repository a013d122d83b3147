import QtQuick
import QtQuick.Controls
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 400
    height: 400

    Component {
        id: section
        ListSection { width: 400 }
    }
    Component {
        id: row
        Rectangle { implicitHeight: 40 }
    }
    Component {
        id: selectable
        CommonSelectedInputListItem { width: 300; title: "entry" }
    }
    Component {
        id: inputItem
        CommonInputListItem { width: 300; title: "entry" }
    }
    Component {
        id: decoration
        DecorationListItem { width: 300; title: Text { text: "rule" } }
    }
    Component {
        id: maskedField
        DisabledMask {
            width: 200; height: 40
            TextField { objectName: "field"; width: 200 }
        }
    }
    Component {
        id: follower
        ScrollToEndBox {
            id: box
            width: 200; height: 200
            property int cancels: 0
            onCancelToEnd: cancels++
            controller: list
            ListView {
                id: list
                objectName: "list"
                anchors.fill: parent
                model: box.dataSource.length
                delegate: Rectangle { width: 200; height: 40 }
            }
        }
    }

    function rows(n) {
        const out = []
        for (let i = 0; i < n; ++i)
            out.push(row.createObject(root))
        return out
    }
    function visibleCount(parentItem, name) {
        let n = 0
        const walk = function (item) {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (c.objectName === name && c.visible)
                    ++n
                walk(c)
            }
        }
        walk(parentItem)
        return n
    }

    TestCase {
        name: "Lists"
        when: windowShown

        function test_sections_data() {
            return [
                { tag: "empty with title", n: 0, title: "T", header: false, dividers: 0 },
                { tag: "one row", n: 1, title: "T", header: true, dividers: 0 },
                { tag: "three rows", n: 3, title: "T", header: true, dividers: 2 },
                { tag: "no title", n: 2, title: "", header: false, dividers: 1 },
            ]
        }
        function test_sections(data) {
            const s = createTemporaryObject(section, root, { title: data.title, items: rows(data.n) })
            compare(s.hasHeader, data.header)
            compare(visibleCount(s, "sectionHeader"), data.header ? 1 : 0)
            compare(visibleCount(s, "sectionDivider"), data.dividers)
        }

        function test_firstSectionHasTheSmallerTopPadding() {
            const first = createTemporaryObject(section, root, { title: "T", isFirst: true, items: rows(1) })
            const later = createTemporaryObject(section, root, { title: "T", items: rows(1) })
            compare(findChild(first, "sectionHeader").topInset, 8)
            compare(findChild(later, "sectionHeader").topInset, 24)
        }

        function test_selectableRowTaps_data() {
            return [
                { tag: "selecting toggles", selecting: true, decorator: false, expect: ["select"] },
                { tag: "otherwise edits", selecting: false, decorator: false, expect: ["edit"] },
                { tag: "drag copy is inert", selecting: false, decorator: true, expect: [] },
            ]
        }
        function test_selectableRowTaps(data) {
            const calls = []
            const r = createTemporaryObject(selectable, root, {
                isSelecting: data.selecting, isDecorator: data.decorator,
                selectHandler: function () { calls.push("select") }, editHandler: function () { calls.push("edit") } })
            mouseClick(r, 20, r.height / 2)
            compare(calls, data.expect)
        }

        function test_inputRowCorners_data() {
            return [
                { tag: "first and last", first: true, last: true, top: 24, bottom: 24, divider: false },
                { tag: "middle", first: false, last: false, top: 0, bottom: 0, divider: true },
                { tag: "first", first: true, last: false, top: 24, bottom: 0, divider: true },
            ]
        }
        function test_inputRowCorners(data) {
            const r = createTemporaryObject(inputItem, root, { isFirst: data.first, isLast: data.last })
            compare(r.topRadius, data.top)
            compare(r.bottomRadius, data.bottom)
            compare(findChild(r, "divider").visible, data.divider)
        }

        function test_decorationRowsAreSquareWithADividerUnlessInError() {
            const ok = createTemporaryObject(decoration, root)
            compare(ok.topRadius, 0)
            compare(ok.bottomRadius, 0)
            verify(findChild(ok, "divider").visible)
            const bad = createTemporaryObject(decoration, root, { isError: true })
            verify(!findChild(bad, "divider").visible)
        }

        function test_disabledMaskKeepsTheContentsState() {
            const m = createTemporaryObject(maskedField, root)
            const field = findChild(m, "field")
            field.text = "kept"
            m.disabled = true
            m.disabled = false
            m.disabled = true
            compare(findChild(m, "field"), field)
            compare(field.text, "kept")
        }

        function test_followingTheEnd() {
            const data = []
            for (let i = 0; i < 20; ++i)
                data.push(i)
            const box = createTemporaryObject(follower, root, { dataSource: data, enable: true })
            const list = findChild(box, "list")
            // Nothing scrolls when first shown.
            wait(300)
            compare(list.contentY, list.originY)
            box.enable = false
            box.enable = true
            verify(box.fastToEnd)
            tryVerify(function () { return !box.scrolling && !box.fastToEnd && list.atYEnd }, 2000)
            compare(box.cancels, 0)
            box.dataSource = data.concat([20, 21, 22])
            tryVerify(function () { return list.count === 23 && list.atYEnd && !box.scrolling }, 2000)
            // A user drag while following cancels it.
            mouseDrag(list, 100, 50, 0, 120)
            tryCompare(box, "cancels", 1)
        }
    }
}
