import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// An account page over the shell: a full page in the narrow layout, else a
// side sheet at most `maxWidth` wide over a dimmed backdrop. A tap on the
// backdrop, Esc and back close it.
ModalPopup {
    id: sheet
    property bool shown: false
    property real maxWidth: 450
    property Component page
    readonly property bool full: parent ? parent.width <= 600 : true
    signal backPressed()
    parent: QQC.Overlay.overlay
    width: parent ? (full ? parent.width : Math.min(maxWidth, parent.width)) : 0
    height: parent ? parent.height : 0
    x: parent ? parent.width - width : 0
    y: 0
    padding: 0
    closePolicy: QQC.Popup.NoAutoClose
    visible: shown
    focus: true
    QQC.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.54)
        TapHandler { onTapped: sheet.backPressed() }
    }
    background: Rectangle { color: Theme.surface }
    contentItem: Loader {
        active: sheet.shown
        sourceComponent: sheet.page
        focus: true
        Keys.onEscapePressed: sheet.backPressed()
        Keys.onBackPressed: sheet.backPressed()
    }
    enter: Transition { NumberAnimation { property: "x"; from: sheet.parent ? sheet.parent.width : 0; to: sheet.parent ? sheet.parent.width - sheet.width : 0; duration: 250; easing.type: Easing.OutCubic } }
}
