import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// The editor behind ListInputPage (texts) and MapInputPage (key to value
// entries): add and edit through a dialog that refuses an empty text and one
// already present, select with the check box, select all (or none), delete
// the selection, drag entries after a long press, reset to what the page
// opened with. Going
// back first clears a selection, else closes the page with the current
// content. Each change of the content is also handed out at once (edited),
// so that what is saved takes effect while the page stays open. In a side sheet a tap outside closes it with the current content
// too, so no edit is lost. Read-only, it only shows the entries.
BaseScaffold {
    id: page
    objectName: "inputListEditor"

    property bool isMap: false
    // Texts, or [{key, value}] for a map.
    property var initial: []
    property bool readOnly: false
    property var keyText: function (k) { return k }
    property var valueText: function (v) { return v }
    property color valueColor: Theme.textOnSurfaceVariant
    property string sheetType: "page"

    property var current: []
    // What the page opened with: reset goes back to it even when the owner
    // has taken the edits since.
    property var _opened: []
    property bool _ready: false
    signal edited(var content)
    property var selected: []
    readonly property bool selecting: selected.length > 0
    // An edited map entry counts as a change even with the same texts.
    property bool _mapEdited: false
    readonly property bool dirty: _mapEdited || JSON.stringify(current) !== JSON.stringify(_opened)

    function keyOf(e) { return isMap ? e.key : e }
    function _copy(list) { return (list || []).map(function (e) { return page.isMap ? { key: e.key, value: e.value } : e }) }
    function _set(list) {
        current = list
        if (route && route.hasOwnProperty("resultValue"))
            route.resultValue = _copy(current)
        if (_ready && !readOnly)
            edited(_copy(current))
    }
    function _exists(text, except) {
        return current.some(function (e, i) { return i !== except && page.keyOf(e) === text })
    }
    function _existsCheck(label, except) {
        return function (text) { return page._exists(text, except) ? Texts.existsTip(label) : null }
    }
    function openEditor(index) {
        if (readOnly)
            return
        const old = index >= 0 ? current[index] : null
        const props = isMap
            ? { title: index >= 0 ? Texts.edit : Texts.add,
                keyField: { label: Texts.key, value: old ? old.key : "", validator: _existsCheck(Texts.key, index) },
                valueField: { label: Texts.value, value: old ? old.value : "" } }
            : { title: index >= 0 ? Texts.edit : Texts.add,
                valueField: { label: Texts.value, value: old !== null ? old : "", validator: _existsCheck(Texts.value, index) } }
        Modal.showCommonDialog(page, addDialog, props).then(function (r) {
            if (r === undefined || r === null)
                return
            const next = page.current.slice()
            if (index >= 0 && page.isMap)
                page._mapEdited = true
            if (index >= 0)
                next[index] = r
            else
                next.push(r)
            page._set(next)
        })
    }
    function toggleSelect(key) {
        if (readOnly)
            return
        const i = selected.indexOf(key)
        const next = selected.slice()
        if (i >= 0)
            next.splice(i, 1)
        else
            next.push(key)
        selected = next
    }
    // Everything, or nothing when everything is selected already.
    function selectAll() {
        const all = current.map(keyOf)
        const every = all.every(function (k) { return page.selected.indexOf(k) >= 0 })
        selected = every ? [] : all
    }
    function deleteSelected() {
        _set(current.filter(function (e) { return page.selected.indexOf(page.keyOf(e)) < 0 }))
        selected = []
    }
    function move(from, to) {
        if (readOnly || from === to || to < 0 || to >= current.length)
            return
        const next = current.slice()
        const e = next.splice(from, 1)[0]
        next.splice(to, 0, e)
        _set(next)
    }
    // A drop into slot m (0 to n, counted before the entry is taken out).
    function reorder(from, slot) {
        move(from, slot > from ? slot - 1 : slot)
    }

    // Dragging a row: the slot under the pointer, in the list's content.
    property int dragFrom: -1
    property int dropSlot: -1
    property real dragY: 0
    function slotAt(y) {
        let slot = 0
        for (let i = 0; i < current.length; ++i) {
            const item = list.itemAtIndex(i)
            if (item && y > item.y + item.height / 2)
                slot = i + 1
        }
        return slot
    }
    function slotY(slot) {
        if (slot <= 0)
            return 0
        const item = list.itemAtIndex(Math.min(slot, current.length) - 1)
        return item ? item.y + item.height : 0
    }
    function startDrag(index, y) {
        if (readOnly)
            return
        dragFrom = index
        dragY = y
        dropSlot = index
    }
    function dragTo(y) {
        dragY = y
        dropSlot = slotAt(y)
    }
    function endDrag(drop) {
        const from = dragFrom, slot = dropSlot
        dragFrom = -1
        dropSlot = -1
        if (drop && from >= 0)
            reorder(from, slot)
    }
    function resetChanges() {
        Modal.showCommonDialog(page, messageDialog, { message: Texts.resetPageChangesTip }).then(function (yes) {
            if (yes === true) {
                page._mapEdited = false
                page._set(page._copy(page._opened))
            }
        })
    }
    // A back request: clears the selection, or closes with the content.
    function back() {
        if (selecting) {
            selected = []
            return false
        }
        if (route)
            route.closeWith(_copy(current))
        return false
    }

    Component.onCompleted: {
        _opened = _copy(initial)
        _set(_copy(initial))
        _ready = true
    }

    // A compact button: filled in the primary colours, tonal in the
    // secondary container ones.
    component ActionButton: QQC.AbstractButton {
        id: action
        property bool tonal: false
        property string iconName
        implicitWidth: (iconName ? 36 : label.implicitWidth + 24)
        implicitHeight: 36
        background: Rectangle {
            radius: 18
            color: action.tonal ? Theme.secondaryContainer : Theme.primary
            opacity: action.down ? 0.85 : 1
        }
        contentItem: Item {
            CommonIcon {
                anchors.centerIn: parent
                visible: action.iconName !== ""
                iconName: action.iconName
                size: 20
                color: action.tonal ? Theme.textOnSecondaryContainer : Theme.textOnPrimary
            }
            Text {
                id: label
                anchors.centerIn: parent
                visible: action.iconName === ""
                text: action.text
                font: Theme.labelLarge
                color: action.tonal ? Theme.textOnSecondaryContainer : Theme.textOnPrimary
            }
        }
    }

    actions: [
        Row {
            visible: !page.readOnly
            spacing: 0
            ActionButton {
                objectName: "deleteButton"
                visible: page.selecting
                tonal: true
                iconName: "delete"
                onClicked: page.deleteSelected()
            }
            ActionButton {
                objectName: "resetButton"
                visible: !page.selecting && page.dirty
                tonal: true
                iconName: "restart"
                onClicked: page.resetChanges()
            }
            Item { width: 2; height: 1; visible: page.selecting || page.dirty }
            ActionButton {
                objectName: "selectAllButton"
                visible: page.selecting
                text: Texts.selectAll
                onClicked: page.selectAll()
            }
            ActionButton {
                objectName: "addButton"
                visible: !page.selecting
                tonal: true
                text: Texts.add
                onClicked: page.openEditor(-1)
            }
            Item { width: 8; height: 1 }
        }
    ]

    CommonPopScope {
        popCheck: function () { return page.back() }
    }

    NullStatus {
        anchors.fill: parent
        visible: page.current.length === 0
        label: Texts.noData
    }

    ListView {
        id: list
        objectName: "entryList"
        anchors.fill: parent
        anchors.margins: 16
        anchors.bottomMargin: 0
        bottomMargin: 88
        clip: true
        spacing: 0
        model: page.current
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}
        delegate: Item {
            id: slotItem
            required property var modelData
            required property int index
            width: ListView.view.width
            height: row.height
            CommonSelectedInputListItem {
                id: row
                objectName: "entry_" + slotItem.index
                width: parent.width
                opacity: page.dragFrom === slotItem.index ? 0.3 : 1
                title: page.isMap ? page.keyText(slotItem.modelData.key) : slotItem.modelData
                subtitle: page.isMap ? page.valueText(slotItem.modelData.value) : ""
                subtitleColor: page.valueColor
                isFirst: slotItem.index === 0
                isLast: slotItem.index === page.current.length - 1
                isSelected: page.selected.indexOf(page.keyOf(slotItem.modelData)) >= 0
                isSelecting: page.selecting
                selectHandler: page.readOnly ? null : function () { page.toggleSelect(page.keyOf(slotItem.modelData)) }
                editHandler: page.readOnly ? null : function () { page.openEditor(slotItem.index) }
            }
            // Taps and the long press that starts a drag; the check box
            // always selects.
            MouseArea {
                objectName: "dragArea"
                anchors.fill: parent
                enabled: !page.readOnly
                pressAndHoldInterval: 500
                preventStealing: page.dragFrom >= 0
                function listY(m) { return mapToItem(list.contentItem, m.x, m.y).y }
                onClicked: function (m) {
                    if (page.dragFrom >= 0)
                        return
                    const box = row.trailing
                    const p = mapToItem(box, m.x, m.y)
                    if (box && box.contains(Qt.point(p.x, p.y)))
                        row.selectHandler()
                    else
                        row.tapHandler()
                }
                onPressAndHold: function (m) { page.startDrag(slotItem.index, listY(m)) }
                onPositionChanged: function (m) { if (page.dragFrom >= 0) page.dragTo(listY(m)) }
                onReleased: page.endDrag(true)
                onCanceled: page.endDrag(false)
            }
        }

        // The dragged row, lifted, following the pointer.
        ProxyDecorator {
            id: dragImage
            objectName: "dragImage"
            visible: page.dragFrom >= 0
            parent: list.contentItem
            z: 10
            width: list.width
            y: page.dragY - height / 2
            lift: visible ? 1 : 0
            Behavior on lift { NumberAnimation { duration: 150 } }
            CommonInputListItem {
                width: list.width
                isDecorator: true
                title: page.dragFrom < 0 ? "" : page.isMap ? page.keyText(page.current[page.dragFrom].key) : page.current[page.dragFrom]
                subtitle: page.dragFrom < 0 || !page.isMap ? "" : page.valueText(page.current[page.dragFrom].value)
            }
        }
        // Where the row lands.
        Rectangle {
            objectName: "dropMark"
            parent: list.contentItem
            visible: page.dragFrom >= 0
            z: 9
            width: list.width
            height: 2
            color: Theme.primary
            y: page.slotY(page.dropSlot) - 1
        }
    }

    Component { id: addDialog; AddDialog {} }
    Component { id: messageDialog; ShowMessageDialog {} }
}
