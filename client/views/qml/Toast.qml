import QtQuick
import Talvane.Widgets

// A transient message at the foot of the window.
Rectangle {
    id: toast
    property alias text: label.text
    property bool persistent: false
    // "error" and "success" colour the message; a persistent one is red.
    property string tone: ""
    property string actionText: ""
    property int duration: 2500
    signal action()

    function show(message, keep, kind) {
        if (!message) return
        label.text = message
        persistent = !!keep
        tone = kind || ""
        visible = true
        if (!persistent) timer.restart()
    }

    visible: false
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 24
    width: Math.min(parent.width - 32, row.implicitWidth + 32)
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
            width: Math.min(implicitWidth, toast.parent ? toast.parent.width - 120 : 300)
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
