import QtQuick
import QtTest
import Talvane.Widgets
import Talvane.L10n

Item {
    id: root
    width: 400
    height: 600

    Component { id: listPage; ListInputPage { anchors.fill: parent } }
    Component { id: mapPage; MapInputPage { anchors.fill: parent } }
    // Stands in for the page's route: keeps what the page closes with.
    Component { id: fakeRoute; QtObject { property var resultValue; property var closed: null; function closeWith(v) { closed = v } } }

    TestCase {
        name: "InputPages"
        when: windowShown

        function open(items) {
            const page = createTemporaryObject(listPage, root, { title: "Nameservers", items: items })
            page.route = createTemporaryObject(fakeRoute, root)
            return page
        }
        function button(page, name) { return findChild(page, name) }

        function test_emptyListOffersOnlyAdd() {
            const page = open([])
            verify(button(page, "addButton").visible)
            verify(!button(page, "resetButton").visible)
            verify(!button(page, "selectAllButton").visible)
            verify(!button(page, "deleteButton").visible)
        }

        function test_selectAllTogglesAndDeleteKeepsTheRest() {
            const page = open(["a", "b", "c"])
            page.toggleSelect("b")
            verify(button(page, "deleteButton").visible)
            verify(button(page, "selectAllButton").visible)
            verify(!button(page, "addButton").visible)
            page.selectAll()
            compare(page.selected.length, 3)
            page.selectAll()
            compare(page.selected.length, 0)
            page.toggleSelect("b")
            page.deleteSelected()
            compare(page.current, ["a", "c"])
            compare(page.selecting, false)
        }

        function test_dropSlots_data() {
            return [
                { tag: "first below the second", from: 0, slot: 2, out: ["b", "a", "c"] },
                { tag: "first below the last", from: 0, slot: 3, out: ["b", "c", "a"] },
                { tag: "last above the first", from: 2, slot: 0, out: ["c", "a", "b"] },
                { tag: "onto itself", from: 1, slot: 1, out: ["a", "b", "c"] },
            ]
        }
        function test_dropSlots(data) {
            const page = open(["a", "b", "c"])
            page.reorder(data.from, data.slot)
            compare(page.current, data.out)
            // Moving back into the starting order hides Reset again.
            compare(button(page, "resetButton").visible, data.from !== data.slot)
        }

        // A long press lifts a row; it lands in the slot where it is let go.
        function test_longPressDragsARow() {
            const page = open(["a", "b", "c"])
            const list = findChild(page, "entryList")
            tryVerify(function () { return list.itemAtIndex(2) !== null })
            const first = findChild(page, "entry_0")
            const last = list.itemAtIndex(2)
            mousePress(first, 20, first.height / 2)
            tryCompare(page, "dragFrom", 0)
            verify(findChild(page, "dragImage").visible)
            const below = last.mapToItem(first, 20, last.height - 2)
            mouseMove(first, 20, first.height / 2 + 10)
            mouseMove(first, 20, below.y)
            compare(page.dropSlot, 3)
            mouseRelease(first, 20, below.y)
            compare(page.current, ["b", "c", "a"])
            compare(page.dragFrom, -1)
            compare(page.selecting, false)
        }

        function test_tapEditsAndTheCheckBoxSelects() {
            const page = open(["a", "b"])
            const row = findChild(page, "entry_1")
            tryVerify(function () { return row.width > 0 })
            const box = findChild(row, "selectBox")
            const p = box.mapToItem(row, box.width / 2, box.height / 2)
            mouseClick(row, p.x, p.y)
            compare(page.selected, ["b"])
            mouseClick(row, 20, row.height / 2)  // selecting: a tap toggles
            compare(page.selected, [])
        }

        function test_backFirstClearsTheSelectionThenHandsBackTheList() {
            const page = open(["a", "b", "c"])
            page.move(0, 2)
            page.toggleSelect("a")
            page.toggleSelect("b")
            page.back()
            compare(page.selected.length, 0)
            compare(page.route.closed, null)
            page.back()
            compare(page.route.closed, ["b", "c", "a"])
        }

        // Through the dialogs: a duplicate is refused, an edit keeps its
        // place (and counts as a change), a confirmed reset restores all.
        function test_addEditAndResetThroughTheDialogs() {
            const page = createTemporaryObject(mapPage, root, {
                title: "Policy", entries: [{ key: "x", value: "1" }, { key: "z", value: "3" }] })
            page.route = createTemporaryObject(fakeRoute, root)
            page.openEditor(-1)
            tryVerify(function () { return Modal.lastDialog && Modal.lastDialog.opened })
            let dialog = Modal.lastDialog
            findChild(dialog, "keyField").text = "z"
            findChild(dialog, "valueField").text = "9"
            dialog.submit()
            compare(dialog.keyError, Texts.existsTip(Texts.key))
            findChild(dialog, "keyField").text = "y"
            dialog.submit()
            tryVerify(function () { return page.current.length === 3 })
            compare(page.current[2], { key: "y", value: "9" })

            page.openEditor(0)
            tryVerify(function () { return Modal.lastDialog !== dialog && Modal.lastDialog.opened })
            dialog = Modal.lastDialog
            dialog.submit()  // the same key and value pass
            tryVerify(function () { return !dialog.visible })
            compare(page.current[0], { key: "x", value: "1" })
            page.reorder(2, 2)
            verify(page.dirty)

            page.resetChanges()
            tryVerify(function () { return Modal.lastDialog !== dialog && Modal.lastDialog.opened })
            findChild(Modal.lastDialog, "confirmButton").clicked()
            tryCompare(page, "dirty", false)
            compare(page.current, [{ key: "x", value: "1" }, { key: "z", value: "3" }])
        }

        function test_readOnlyMapHasNoActionsAndHandsBackItsMap() {
            const entries = [{ key: "nas.home", value: "192.168.1.5" }]
            const page = createTemporaryObject(mapPage, root, { title: "Hosts", entries: entries, readOnly: true })
            page.route = createTemporaryObject(fakeRoute, root)
            verify(!button(page, "addButton").visible)
            page.toggleSelect("nas.home")
            compare(page.selecting, false)
            page.back()
            compare(page.route.closed, entries)
        }
    }
}
