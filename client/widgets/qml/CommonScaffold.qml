import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts
import Talvane.L10n

// The frame of every page: the top bar (title, actions, search mode), the
// keyword chips, the loading bar, the body and the floating button.
Item {
    id: scaffold

    property string title
    default property alias body: bodyHolder.data
    property list<Item> actions
    // A ready-made top bar that replaces the scaffold's own.
    property Item appBar: null
    property color backgroundColor: Theme.surface
    property Item floatingActionButton: null
    property bool isLoading: false
    // {onSearch: function(text), autoAddSearch: bool, query: text or null}
    property var searchState: null
    // The body's list, whose drag direction drives `extended`.
    property Flickable scrollTarget: null
    // Set by a navigator or sheet: closes this page's route.
    property var route: null

    readonly property alias keywords: state_.keywords
    readonly property bool searching: !!state_.search && state_.search.query !== null && state_.search.query !== undefined
    readonly property alias extended: state_.extended
    readonly property alias searchText: searchField.text

    signal keywordsUpdate(var keywords)

    readonly property int _stackIndex: QQC.StackView.index
    readonly property Item _stackView: QQC.StackView.view

    function addKeyword(keyword) {
        if (state_.keywords.indexOf(keyword) >= 0)
            return
        state_.keywords = state_.keywords.concat([keyword])
    }
    function removeKeyword(keyword) {
        const i = state_.keywords.indexOf(keyword)
        if (i < 0)
            return
        const next = state_.keywords.slice()
        next.splice(i, 1)
        state_.keywords = next
    }
    function enterSearch() {
        if (!state_.search)
            return
        state_.search = Object.assign({}, state_.search, { query: "" })
        searchField.forceActiveFocus()
    }
    function handleExitSearching() {
        if (!searching)
            return
        _clearSearch()
        _endSearch()
    }
    function closeTapped() {
        if (searchField.text !== "")
            _clearSearch()
        else
            _endSearch()
    }
    function _clearSearch() {
        if (searchField.text !== "")
            searchField.text = ""      // reports "" through onTextChanged
        else
            _report("")
    }
    function _endSearch() { state_.search = Object.assign({}, state_.search, { query: null }) }
    function _report(text) {
        if (state_.search && state_.search.onSearch)
            state_.search.onSearch(text)
    }
    function _sameSearch(a, b) {
        if (!a || !b)
            return a === b
        return a.onSearch === b.onSearch && a.autoAddSearch === b.autoAddSearch && a.query === b.query
    }

    QtObject {
        id: state_
        property var search: scaffold.searchState
        property var keywords: []
        property bool extended: false
        onKeywordsChanged: scaffold._scheduleReport()
    }
    onSearchStateChanged: if (!_sameSearch(state_.search, searchState)) state_.search = searchState

    // A page left (another page shown, its sheet closed) ends its search:
    // a hidden search would go on blocking the window's close and back.
    onVisibleChanged: if (!visible) handleExitSearching()

    function _scheduleReport() { Qt.callLater(_reportKeywords) }
    function _reportKeywords() { keywordsUpdate(state_.keywords) }
    Component.onCompleted: _scheduleReport()

    Rectangle {
        anchors.fill: parent
        color: scaffold.backgroundColor
    }

    Item {
        id: topArea
        width: parent.width
        height: scaffold.appBar ? scaffold.appBar.implicitHeight || 56 : 56
        z: 2

        Item {
            anchors.fill: parent
            data: scaffold.appBar ? [scaffold.appBar] : []
        }

        QQC.ToolBar {
            id: ownBar
            visible: !scaffold.appBar
            anchors.fill: parent
            Material.background: scaffold.searching ? (Theme.dark ? "#212121" : "#FFFFFF") : Theme.surface
            Material.elevation: 0

            RowLayout {
                anchors.fill: parent
                spacing: 0
                IconButton {
                    id: backButton
                    objectName: "backButton"
                    // A page of a side sheet goes back by closing its sheet.
                    readonly property bool inSheet: scaffold._stackIndex <= 0 && !!scaffold.route
                                                    && typeof scaffold.route.closeWith === "function"
                                                    && scaffold.route.sheetType === "sideSheet"
                    visible: scaffold.searching || (scaffold._stackIndex > 0) || inSheet
                    iconName: "arrow_back"
                    icon.color: scaffold.searching ? "grey" : Theme.textOnSurface
                    onClicked: {
                        if (scaffold.searching)
                            scaffold.handleExitSearching()
                        else if (inSheet)
                            Sheets.requestClose(scaffold.route)
                        else
                            scaffold._stackView.requestPop()
                    }
                }
                Text {
                    id: titleText
                    visible: !scaffold.searching
                    Layout.fillWidth: true
                    Layout.leftMargin: backButton.visible ? 4 : 16
                    text: scaffold.title
                    font: Theme.titleLarge
                    color: Theme.textOnSurface
                    elide: Text.ElideRight
                }
                QQC.TextField {
                    id: searchField
                    objectName: "searchField"
                    visible: scaffold.searching
                    Layout.fillWidth: true
                    placeholderText: Texts.search
                    font: Theme.titleLarge
                    background: null
                    onTextChanged: if (scaffold.searching) scaffold._report(text)
                }
                ActionsRow {
                    id: actionsRow
                    Layout.alignment: Qt.AlignVCenter
                    IconButton {
                        id: searchButton
                        objectName: "searchButton"
                        visible: !scaffold.searching && !!state_.search && !!scaffold.searchState && scaffold.searchState.autoAddSearch === true
                        iconName: "search"
                        onClicked: scaffold.enterSearch()
                    }
                    IconButton {
                        id: closeButton
                        objectName: "closeButton"
                        visible: scaffold.searching
                        iconName: "close"
                        icon.color: "grey"
                        onClicked: scaffold.closeTapped()
                    }
                    Row {
                        id: userActions
                        visible: !scaffold.searching
                        spacing: actionsRow.spacing
                        children: scaffold.actions
                    }
                }
            }
        }

        QQC.ProgressBar {
            objectName: "loadingBar"
            visible: scaffold.isLoading
            indeterminate: true
            width: parent.width
            anchors.bottom: parent.bottom
        }
    }

    // While searching, back and pop requests leave search mode first.
    Loader {
        active: scaffold.searching && !scaffold.appBar
        sourceComponent: Item {
            CommonPopScope {
                popCheck: function () {
                    if (scaffold.searching) {
                        scaffold.handleExitSearching()
                        return false
                    }
                    return true
                }
            }
            SystemBackBlock {}
        }
    }

    ColumnLayout {
        anchors.top: topArea.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 0

        Flow {
            id: keywordStrip
            objectName: "keywordStrip"
            visible: state_.keywords.length > 0
            Layout.fillWidth: true
            padding: 16
            spacing: 8
            Repeater {
                model: state_.keywords
                CommonChip {
                    required property string modelData
                    objectName: "chip-" + modelData
                    label: modelData
                    type: "delete"
                    onPressedAction: scaffold.removeKeyword(modelData)
                }
            }
        }
        Item {
            id: bodyHolder
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
        }
    }

    Item {
        id: fabHolder
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: scaffold.floatingActionButton ? scaffold.floatingActionButton.implicitWidth : 0
        height: scaffold.floatingActionButton ? scaffold.floatingActionButton.implicitHeight : 0
        data: scaffold.floatingActionButton ? [scaffold.floatingActionButton] : []
        z: 3
    }

    // Scrolling toward the end folds the floating button, toward the start
    // extends it.
    Connections {
        target: scaffold.scrollTarget
        property real lastY: 0
        function onContentYChanged() {
            const y = scaffold.scrollTarget.contentY
            if (scaffold.scrollTarget.moving || scaffold.scrollTarget.dragging) {
                if (y > lastY)
                    state_.extended = false
                else if (y < lastY)
                    state_.extended = true
            }
            lastY = y
        }
    }
}
