import QtQuick
import QtQuick.Controls
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 1000
    height: 700

    Binding { target: ShellState; property: "viewWidth"; value: root.width }
    Binding { target: ShellState; property: "viewHeight"; value: root.height }

    property var calls: []
    function record(v) { calls.push(v); calls = calls }

    Column {
        width: root.width
        ListItem {
            id: switchRow
            width: parent.width
            title: "Switch"
            delegate: SwitchDelegate { value: true; onChanged: function (v) { root.record(v) } }
        }
        ListItem {
            id: optionsRow
            width: parent.width
            title: "Options"
            delegate: OptionsDelegate {
                title: "Pick"
                options: ["a", "b", "c"]
                value: "b"
                textBuilder: function (o) { return "Option " + o }
                onChanged: function (v) { root.record(v) }
            }
        }
        ListItem {
            id: inputRow
            width: parent.width
            title: "Input"
            delegate: InputDelegate {
                title: "Port"
                value: "7890"
                resetValue: "7891"
                validator: function (t) { return /^\d+$/.test(t) ? null : "Digits only" }
                onChanged: function (v) { root.record(v) }
            }
        }
        ListItem {
            id: plainRow
            width: parent.width
            title: "Plain"
            onTap: root.record("tapped")
        }
        ListItem {
            id: radioRow
            width: parent.width
            title: "Radio"
            delegate: RadioDelegate {
                value: "x"
                groupValue: "x"
                onTap: root.record("row")
                onToggled: function (v) { root.record(v) }
            }
        }
    }

    Component { id: inputDialog; InputDialog {} }
    Component { id: addDialog; AddDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }
    Component {
        id: tallDialog
        CommonDialog {
            title: "Tall"
            Rectangle { width: 10; height: 2000 }
        }
    }

    Component {
        id: actionDialog
        CommonDialog {
            id: acting
            title: "Act"
            actions: [ Button { objectName: "okAction"; flat: true; text: "OK"; onClicked: acting.closeWith(1) } ]
            Text { text: "Body" }
        }
    }
    // What lies under the window's corner, away from the dialog.
    MouseArea {
        id: behind
        x: root.width - 200; y: root.height - 100
        width: 200; height: 100
        onClicked: root.record("behind")
    }

    // A sheet over the lower half, which holds what lies behind it.
    ModalPopup {
        id: lowerSheet
        parent: Overlay.overlay
        y: root.height / 2
        width: root.width
        height: root.height / 2
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        focus: true
        exit: Transition { NumberAnimation { property: "opacity"; to: 0; duration: 200 } }
        Rectangle { anchors.fill: parent; color: "white" }
    }

    TestCase {
        name: "Rows"
        when: windowShown

        function init() { root.calls = [] }
        function cleanup() {
            if (Modal.lastDialog)
                Modal.lastDialog.close()
            tryVerify(function () { return !Modal.lastDialog })
            ShellState.viewWidth = Qt.binding(function () { return root.width })
            ShellState.viewHeight = Qt.binding(function () { return root.height })
        }

        function openDialog(row) {
            mouseClick(row, 20, row.height / 2)
            tryVerify(function () { return Modal.lastDialog && Modal.lastDialog.opened })
            return Modal.lastDialog
        }

        function test_switchRowReportsWithoutChangingItself() {
            mouseClick(switchRow, 20, switchRow.height / 2)
            compare(root.calls, [false])
            const toggle = findChild(switchRow, "switch")
            mouseClick(toggle)
            compare(root.calls, [false, false])
            compare(toggle.checked, true)
        }

        function test_plainAndRadioRows() {
            mouseClick(plainRow)
            mouseClick(radioRow, radioRow.width / 2, radioRow.height / 2)
            // The selected radio clicked again reports none.
            mouseClick(findChild(radioRow, "radio"))
            compare(root.calls, ["tapped", "row", undefined])
        }

        function test_optionsRowReturnsTheChoice() {
            const dialog = openDialog(optionsRow)
            compare(dialog.title, "Pick")
            compare(dialog.rows.count, 3)
            compare(dialog.rows.itemAt(2).title, "Option c")
            mouseClick(dialog.rows.itemAt(2), dialog.rows.itemAt(2).width / 2, 10)
            tryCompare(root.calls, "length", 1)
            compare(root.calls[0], "c")
        }

        function test_dismissedDialogsReturnNone_data() {
            return [ { tag: "options", row: "options" }, { tag: "input", row: "input" } ]
        }
        function test_dismissedDialogsReturnNone(data) {
            openDialog(data.row === "options" ? optionsRow : inputRow)
            mouseClick(root, 10, 690)
            tryCompare(root.calls, "length", 1)
            compare(root.calls[0], undefined)
        }

        function test_selectedOptionsRadioClickedAgainReturnsNone() {
            const dialog = openDialog(optionsRow)
            mouseClick(findChild(dialog.rows.itemAt(1), "radio"))
            tryCompare(root.calls, "length", 1)
            compare(root.calls[0], undefined)
        }

        function test_inputRow() {
            const dialog = openDialog(inputRow)
            compare(dialog.title, "Port")
            compare(dialog.text, "7890")
            verify(dialog.showReset)
            const input = findChild(dialog.contentItem, "inputField")
            input.text = "x"
            mouseClick(findChildIn(dialog, "submitButton"))
            wait(50)
            compare(root.calls, [])
            input.text = "8080"
            mouseClick(findChildIn(dialog, "submitButton"))
            tryCompare(root.calls, "length", 1)
            compare(root.calls[0], "8080")
        }

        function findChildIn(dialog, name) { return findChild(dialog.footer, name) }
    }

    TestCase {
        name: "Dialogs"
        when: windowShown

        function cleanup() {
            if (Modal.lastDialog)
                Modal.lastDialog.close()
            tryVerify(function () { return !Modal.lastDialog })
            ShellState.viewWidth = Qt.binding(function () { return root.width })
            ShellState.viewHeight = Qt.binding(function () { return root.height })
        }

        function show(component, props) {
            let out = { done: false, value: "pending" }
            Modal.showCommonDialog(root, component, props).then(function (v) { out.done = true; out.value = v })
            tryVerify(function () { return Modal.lastDialog && Modal.lastDialog.opened })
            out.dialog = Modal.lastDialog
            return out
        }
        function field(dialog, name) { return findChild(dialog.contentItem, name) }
        function button(dialog, name) { return findChild(dialog.footer, name) }

        function test_contentBoxFollowsTheView_data() {
            return [
                { tag: "1000x700", w: 1000, h: 700, width: 300, maxHeight: 500 },
                { tag: "380x450", w: 380, h: 450, width: 300, maxHeight: 410 },
                { tag: "330 wide", w: 330, h: 700, width: 290, maxHeight: 500 },
                { tag: "tiny", w: 20, h: 30, width: 0, maxHeight: 0 },
            ]
        }
        function test_contentBoxFollowsTheView(data) {
            ShellState.viewWidth = data.w
            ShellState.viewHeight = data.h
            const d = show(tallDialog).dialog
            compare(d.boxWidth, data.width)
            compare(d.boxMaxHeight, data.maxHeight)
            compare(d.contentItem.objectName, "dialogBox")
            compare(d.contentItem.implicitWidth, data.width)
            // Taller content scrolls inside the box.
            compare(d.contentItem.implicitHeight, data.maxHeight)
            if (data.width > 0) {
                compare(d.contentItem.width, data.width)
                compare(d.contentItem.height, data.maxHeight)
            }
        }

        function test_inputDialogReset_data() {
            return [
                { tag: "reset equal to value", value: "a", reset: "a", shows: false },
                { tag: "reset differs", value: "a", reset: "b", shows: true },
                { tag: "no reset", value: "a", reset: undefined, shows: false },
            ]
        }
        function test_inputDialogReset(data) {
            const r = show(inputDialog, { title: "T", value: data.value, resetValue: data.reset,
                                          validator: function (t) { return t === "bad" ? "Bad" : null } })
            compare(button(r.dialog, "resetButton").visible, data.shows)
            // Typing does not add or remove the button.
            field(r.dialog, "inputField").text = data.reset === undefined ? "zzz" : data.reset
            compare(button(r.dialog, "resetButton").visible, data.shows)
            if (data.shows) {
                field(r.dialog, "inputField").text = "bad"
                mouseClick(button(r.dialog, "resetButton"))
                tryVerify(function () { return r.done })
                compare(r.value, data.reset)
            }
        }

        function test_inputDialogSubmitsTextAsTypedAndKeepsInvalidText() {
            const r = show(inputDialog, { title: "T", value: "", validator: function (t) { return t.trim() === "" ? "Empty" : null } })
            const input = field(r.dialog, "inputField")
            mouseClick(button(r.dialog, "submitButton"))
            wait(50)
            verify(!r.done)
            compare(findChild(r.dialog.contentItem, "errorText").text, "Empty")
            input.text = "  spaced  "
            input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            tryVerify(function () { return r.done })
            compare(r.value, "  spaced  ")
        }

        function test_addDialogValidation_data() {
            return [
                { tag: "empty value", validator: null, text: "", error: "Value cannot be empty" },
                { tag: "caller's message wins", validator: function (t) { return "Taken" }, text: "", error: "Taken" },
            ]
        }
        function test_addDialogValidation(data) {
            const r = show(addDialog, { title: "Add", valueField: { label: "Host", value: data.text, validator: data.validator } })
            mouseClick(button(r.dialog, "confirmButton"))
            wait(50)
            verify(!r.done)
            compare(findChild(r.dialog.contentItem, "valueError").text, data.error)
        }

        function test_addDialogResults() {
            let r = show(addDialog, { title: "Add", valueField: { label: "Host", value: " a " } })
            mouseClick(button(r.dialog, "confirmButton"))
            tryVerify(function () { return r.done })
            compare(r.value, " a ")

            r = show(addDialog, { title: "Add", keyField: { label: "Key", value: "k" }, valueField: { label: "Value", value: "v" } })
            // Enter in the key field breaks the line; in the value field it confirms.
            const key = field(r.dialog, "keyField")
            key.forceActiveFocus()
            key.cursorPosition = 1
            keyClick(Qt.Key_Return)
            compare(key.text, "k\n")
            verify(!r.done)
            const value = field(r.dialog, "valueField")
            value.forceActiveFocus()
            keyClick(Qt.Key_Return)
            tryVerify(function () { return r.done })
            compare(r.value.key, "k\n")
            compare(r.value.value, "v")
        }

        // While a dialog fades out, the window under it takes clicks again.
        function test_theFirstClickAfterADialogClosesReachesTheWindow_data() {
            return [ { tag: "esc" }, { tag: "action" }, { tag: "outside" } ]
        }
        function test_theFirstClickAfterADialogClosesReachesTheWindow(data) {
            root.calls = []
            const r = show(actionDialog, {})
            if (data.tag === "esc")
                keyClick(Qt.Key_Escape)
            else if (data.tag === "action")
                mouseClick(button(r.dialog, "okAction"))
            else
                // On a row: the press that closes the dialog reaches no row.
                mouseClick(root, 10, 10)
            verify(!r.dialog.opened)
            verify(r.dialog.visible, "the dialog is gone before its fade")
            compare(root.calls, [])
            tryVerify(function () { return !r.dialog.modal }, 1000, "the dialog stays modal while it fades")
            mouseClick(behind)
            compare(root.calls, ["behind"])
            tryVerify(function () { return r.done })
            compare(r.value, data.tag === "action" ? 1 : undefined)
        }

        // While a sheet slides out, what lies under it takes clicks again,
        // and the sheet is modal again when it next opens.
        function test_theFirstClickAfterASheetClosesReachesWhatItCovered_data() {
            return [ { tag: "esc" }, { tag: "outside" } ]
        }
        function test_theFirstClickAfterASheetClosesReachesWhatItCovered(data) {
            for (let round = 0; round < 2; ++round) {
                root.calls = []
                lowerSheet.open()
                tryVerify(function () { return lowerSheet.opened })
                verify(lowerSheet.modal, "open undimmed")
                if (data.tag === "esc")
                    keyClick(Qt.Key_Escape)
                else
                    mouseClick(root, 10, 10)
                verify(!lowerSheet.opened)
                verify(lowerSheet.visible, "the sheet is gone before its slide")
                // The press outside that closed it reached no row.
                compare(root.calls, [])
                tryVerify(function () { return !lowerSheet.modal }, 1000, "the sheet stays modal while it slides out")
                mouseClick(behind)
                compare(root.calls, ["behind"])
                tryVerify(function () { return !lowerSheet.visible })
            }
        }

        function test_optionsDialogSelection() {
            let r = show(optionsDialog, { title: "O", options: ["a", "b"], value: "zzz" })
            compare(findChild(r.dialog.rows.itemAt(0), "radio").checked, false)
            compare(findChild(r.dialog.rows.itemAt(1), "radio").checked, false)
            compare(r.dialog.flickable.contentY, 0)
            r.dialog.close()
            tryVerify(function () { return r.done })

            const many = []
            for (let i = 0; i < 40; ++i)
                many.push("item " + i)
            r = show(optionsDialog, { title: "O", options: many, value: "item 30" })
            const row = r.dialog.rows.itemAt(30)
            const f = r.dialog.flickable
            tryVerify(function () { return row.y >= f.contentY && row.y + row.height <= f.contentY + f.height })
            verify(findChild(row, "radio").checked)
        }
    }
}
