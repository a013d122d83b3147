import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// A transient message at the foot of the item that holds it, or of the
// window above its pop-ups (overWindow).
Rectangle {
    id: toast
    // Over the window's pop-ups, where a sheet over the declaring item does
    // not hide it. The place is taken when a message shows: while the
    // declaring item is being made it is in no window yet.
    property bool overWindow: false
    property alias text: label.text
    property bool persistent: false
    // "error" and "success" colour the message; a persistent one is red.
    property string tone: ""
    property string actionText: ""
    property int duration: 2500
    signal action()

    function show(message, keep, kind) {
        if (!message) return
        if (overWindow && QQC.Overlay.overlay && parent !== QQC.Overlay.overlay) parent = QQC.Overlay.overlay
        label.text = message
        persistent = !!keep
        tone = kind || ""
        visible = true
        if (!persistent) timer.restart()
    }

    visible: false
    // Over the window the room is the window's (the overlay item need not
    // have the window's size); else the holder's. No parent yet, or none any
    // more while the page goes: nothing to lay out.
    readonly property bool windowed: overWindow && Window.window !== null && parent === QQC.Overlay.overlay
    readonly property real roomWidth: windowed ? Window.width : parent ? parent.width : 0
    anchors.horizontalCenter: parent && !windowed ? parent.horizontalCenter : undefined
    anchors.bottom: parent && !windowed ? parent.bottom : undefined
    anchors.bottomMargin: 24
    x: windowed ? (roomWidth - width) / 2 : 0
    y: windowed ? Window.height - height - 24 : 0
    width: Math.min(roomWidth - 32, row.implicitWidth + 32)
    height: row.implicitHeight + 24
    radius: 8
    readonly property bool coloured: persistent || tone !== ""
    color: persistent || tone === "error" ? "#D32F2F" : tone === "success" ? "#388E3C" : Theme.inverseSurface

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 12
        Text {
            id: label
            objectName: "toastText"
            width: Math.min(implicitWidth, toast.parent ? toast.roomWidth - 120 : 300)
            wrapMode: Text.Wrap
            color: toast.coloured ? "white" : Theme.textOnInverseSurface
            font: Theme.bodyMedium
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: toast.actionText !== ""
            text: toast.actionText
            color: "white"
            font: Theme.labelLarge
            anchors.verticalCenter: parent.verticalCenter
            MouseArea { anchors.fill: parent; onClicked: { toast.visible = false; toast.action() } }
        }
    }
    MouseArea { anchors.fill: parent; z: -1; onClicked: if (toast.persistent) toast.visible = false }
    Timer { id: timer; interval: toast.duration; onTriggered: toast.visible = false }
}
