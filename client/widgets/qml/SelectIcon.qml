import QtQuick
import Talvane.Widgets.Native

// The round check-mark badge of a selected item.
Rectangle {
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: Theme.inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    CommonIcon {
        anchors.centerIn: parent
        iconName: "check"
        size: 16
        color: Theme.textOnPrimaryContainer
    }
}
