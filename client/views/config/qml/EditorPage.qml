import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Edits one titled text: Save (enabled while the title or the text differ
// from what the page opened with) hands both to onSave; a back request asks
// onPop, which answers whether the page may close. The menu holds find,
// undo, redo and the imports from an address or a file.
BaseScaffold {
    id: page
    objectName: "editorPage"
    property string sheetType: "page"
    // The scripts page's model (it pushes this page), for finding,
    // highlighting and imports.
    required property ScriptsModel model
    property string initialTitle: ""
    property string initialText: ""
    property var languages: ["javaScript"]
    property var onSave: function (title, text) {}
    property var onPop: function (title, text) { return true }

    readonly property alias titleText: titleField.text
    readonly property alias text: area.text
    readonly property bool changed: area.text !== initialText || titleField.text !== initialTitle
    property bool findOpen: false
    property var matches: []
    property int current: -1

    function save() { onSave(titleField.text, area.text) }
    // Replaces the whole document as one edit that undo takes back.
    function replaceAll(text) {
        page.model.replaceText(area, text)
        area.cursorPosition = 0
    }
    function openFind() {
        findOpen = true
        findField.forceActiveFocus()
        search()
    }
    function closeFind() {
        findOpen = false
        findField.text = ""
        matches = []
        current = -1
    }
    function search() {
        matches = page.model.findMatches(area.text, findField.text, caseToggle.checked, regexToggle.checked)
        current = matches.length > 0 ? 0 : -1
        _show()
    }
    function step(forward) {
        if (matches.length === 0)
            return
        current = page.model.stepMatch(current, matches.length, forward)
        _show()
    }
    function _show() {
        if (current < 0)
            return
        const m = matches[current]
        area.select(m[0], m[0] + m[1])
    }
    function importUrl() {
        Modal.showCommonDialog(page, inputDialog, {
            title: Texts.import, value: "", labelText: Texts.url,
            validator: function (t) { return page.model.urlError(t) }
        }).then(function (url) {
            if (url)
                page.model.importUrl(url)
        })
    }
    function tryPop() {
        return Promise.resolve(page.onPop(titleField.text, area.text))
    }

    Connections {
        target: page.model
        function onImported(text) { page.replaceAll(text) }
    }

    CommonPopScope {
        popCheck: function () { return page.tryPop() }
    }

    title: ""
    appBar: Item {
        implicitHeight: 64
        anchors.fill: parent
        QQC.TextField {
            id: titleField
            objectName: "editorTitleField"
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: barActions.left
            anchors.verticalCenter: parent.verticalCenter
            text: page.initialTitle
            placeholderText: Texts.unnamed
            font: Theme.titleLarge
            color: Theme.textOnSurface
            background: Item {}
        }
        Row {
            id: barActions
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            IconButton {
                objectName: "editorSaveButton"
                iconName: "save"
                enabled: page.changed
                opacity: enabled ? 1 : 0.38
                onClicked: page.save()
            }
            CommonPopupBox {
                id: menuBox
                objectName: "editorMenu"
                width: menuButton.implicitWidth
                height: menuButton.implicitHeight
                IconButton {
                    id: menuButton
                    objectName: "editorMenuButton"
                    iconName: "more_vert"
                    onClicked: menuBox.open()
                }
                // Built at each opening, so Undo and Redo are as the
                // editor is then.
                popup: Component {
                    CommonPopupMenu {
                        objectName: "editorMenuCard"
                        items: [
                            { label: Texts.search, icon: "search", onPressed: function () { page.openFind() } },
                            { label: Texts.undo, icon: "undo", onPressed: area.canUndo ? function () { area.undo() } : null },
                            { label: Texts.redo, icon: "redo", onPressed: area.canRedo ? function () { area.redo() } : null },
                            { label: Texts.externalFetch, icon: "arrow_downward", subItems: [
                                { label: Texts.importUrl, onPressed: function () { page.importUrl() } },
                                { label: Texts.importFile, onPressed: function () { page.model.importFile() } }
                            ] }
                        ]
                    }
                }
            }
        }
    }

    Column {
        id: findBar
        objectName: "findBar"
        visible: page.findOpen
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: visible ? implicitHeight + 8 : 0
        padding: 8
        spacing: 4
        readonly property bool narrow: ShellState.isMobile
        Flow {
            width: parent.width - 16
            spacing: 4
            QQC.TextField {
                id: findField
                objectName: "findField"
                width: findBar.narrow ? parent.width : Math.min(360, parent.width - 200)
                placeholderText: Texts.search
                onTextChanged: page.search()
                onAccepted: page.step(true)
                rightPadding: 96
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    FindToggle { id: caseToggle; objectName: "findCase"; text: "Aa"; onToggled: page.search() }
                    FindToggle { id: regexToggle; objectName: "findRegex"; text: ".*"; onToggled: page.search() }
                }
            }
            Text {
                objectName: "findCounter"
                height: 40
                verticalAlignment: Text.AlignVCenter
                leftPadding: 8
                rightPadding: 8
                text: page.model.matchCounter(page.current, page.matches.length)
                font: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
            }
            IconButton { objectName: "findPrevious"; iconName: "arrow_upward"; enabled: page.matches.length > 0; opacity: enabled ? 1 : 0.38; onClicked: page.step(false) }
            IconButton { objectName: "findNext"; iconName: "arrow_downward"; enabled: page.matches.length > 0; opacity: enabled ? 1 : 0.38; onClicked: page.step(true) }
            IconButton { objectName: "findClose"; iconName: "close"; onClicked: page.closeFind() }
        }
    }

    Rectangle {
        anchors.top: findBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        color: "#FAFAFA"
        QQC.ScrollView {
            id: scroll
            anchors.fill: parent
            QQC.ScrollBar.vertical: CommonScrollBar {}
            QQC.TextArea {
                id: area
                objectName: "editorArea"
                text: page.initialText
                font.family: "JetBrains Mono"
                font.pixelSize: Theme.ap(Theme.bodyLarge.pixelSize)
                color: "#383A42"
                selectionColor: "#C8D7F5"
                selectedTextColor: "#383A42"
                leftPadding: gutter.width + 8
                wrapMode: TextEdit.NoWrap
                selectByMouse: true
                persistentSelection: true
                background: Item {}
                Component.onCompleted: page.model.highlight(area, page.languages)
                Column {
                    id: gutter
                    x: 0
                    y: area.topPadding
                    width: Math.max(32, numbers.implicitWidth + 12)
                    Repeater {
                        id: numbersRepeater
                        model: area.lineCount
                        Text {
                            required property int index
                            width: gutter.width - 6
                            horizontalAlignment: Text.AlignRight
                            height: area.lineCount > 0 ? (area.contentHeight / area.lineCount) : 0
                            text: String(index + 1)
                            font: area.font
                            color: "#9D9D9F"
                        }
                    }
                    Text { id: numbers; visible: false; text: String(area.lineCount); font: area.font }
                }
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: function (p) { contextMenu.popup() }
                }
                QQC.Menu {
                    id: contextMenu
                    objectName: "editorContextMenu"
                    readonly property bool hasSelection: area.selectedText.length > 0
                    QQC.MenuItem { objectName: "ctxCopy"; text: Texts.copy; visible: contextMenu.hasSelection; height: visible ? implicitHeight : 0; onTriggered: area.copy() }
                    QQC.MenuItem { objectName: "ctxPaste"; text: Texts.paste; onTriggered: area.paste() }
                    QQC.MenuItem { objectName: "ctxCut"; text: Texts.cut; visible: contextMenu.hasSelection; height: visible ? implicitHeight : 0; onTriggered: area.cut() }
                    QQC.MenuItem {
                        objectName: "ctxSelectAll"
                        text: Texts.selectAll
                        visible: contextMenu.hasSelection && area.selectedText.length < area.length
                        height: visible ? implicitHeight : 0
                        onTriggered: area.selectAll()
                    }
                }
            }
        }
    }

    Component { id: inputDialog; InputDialog {} }
}
