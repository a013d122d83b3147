import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material

// The frame of every dialog: a title, content in a box whose size follows
// the view (at most 300 wide and 500 high, 40 less than the view) that
// scrolls when taller, and an optional row of actions.
ModalDialog {
    id: dialog

    property var resultValue
    property bool blur: true
    default property alias content: column.data
    property list<Item> actions
    readonly property alias flickable: flick

    readonly property real boxWidth: Math.max(0, Math.min(ShellState.viewWidth - 40, 300))
    readonly property real boxMaxHeight: Math.max(0, Math.min(ShellState.viewHeight - 40, 500))

    // Flat action buttons press with the background that the software
    // renderer draws in place (see FlatButtonBackground).
    Component { id: flatBackground; FlatButtonBackground {} }
    function _ownBackgrounds() {
        for (let i = 0; i < actions.length; ++i) {
            const a = actions[i]
            if (a.flat === true && a.background !== undefined && !(a.background && a.background.control === a))
                a.background = flatBackground.createObject(a, { control: a })
        }
    }
    onActionsChanged: _ownBackgrounds()
    Component.onCompleted: _ownBackgrounds()

    function closeWith(value) {
        resultValue = value
        close()
    }

    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    closePolicy: QQC.Popup.CloseOnEscape | QQC.Popup.CloseOnPressOutside
    Material.background: Theme.surfaceContainerHigh

    QQC.Overlay.modal: Scrim { blur: dialog.blur; alpha8: 0x8A }
    // Drawn here: the style's own background is a layer that offscreen
    // and software rendering leave empty.
    background: Rectangle { radius: 28; color: Theme.surfaceContainerHigh }

    enter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
            NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: 150; easing.type: Easing.OutCubic }
        }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 75 }
    }

    header: Text {
        text: dialog.title
        font: Theme.titleLarge
        color: Theme.textOnSurface
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        bottomPadding: 16
        wrapMode: Text.Wrap
    }

    contentItem: Flickable {
        id: flick
        objectName: "dialogBox"
        implicitWidth: dialog.boxWidth
        implicitHeight: Math.min(column.implicitHeight, dialog.boxMaxHeight)
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: QQC.ScrollBar {}
        Column {
            id: column
            width: flick.width
        }
    }

    footer: Item {
        visible: dialog.actions.length > 0
        implicitHeight: visible ? actionRow.implicitHeight + 16 : 0
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.top: parent.top
            children: dialog.actions
        }
    }
}
