import QtQuick
import Talvane.Widgets

// A short status message at the foot of a page, gone after a few seconds.
Rectangle {
    id: note
    property string text: ""
    function show(t) {
        text = t
        visible = true
        hide.restart()
    }
    visible: false
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 16
    width: Math.min(parent.width - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    radius: 8
    color: Theme.inverseSurface
    Text {
        id: label
        anchors.centerIn: parent
        width: parent.width - 32
        text: note.text
        wrapMode: Text.Wrap
        font: Theme.bodyMedium
        color: Theme.textOnInverseSurface
    }
    Timer { id: hide; interval: 3000; onTriggered: note.visible = false }
}
