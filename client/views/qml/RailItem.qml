import QtQuick
import Talvane.Widgets

// One destination of the side rail or the bottom bar.
Item {
    id: item
    property string icon
    property string label
    property bool selected: false
    signal clicked()
    implicitWidth: 72
    implicitHeight: 60

    Rectangle {
        id: pill
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        width: 56; height: 30; radius: 15
        color: item.selected ? Theme.secondaryContainer : "transparent"
        Text {
            anchors.centerIn: parent
            text: item.icon
            font.pixelSize: item.selected ? 20 : 18
            color: item.selected ? Theme.primary : Theme.textOnSurfaceVariant
        }
    }
    Text {
        anchors.top: pill.bottom
        anchors.topMargin: 4
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: item.label
        font: Theme.labelMedium
        color: item.selected ? Theme.textOnSurface : Theme.textOnSurfaceVariant
    }
    MouseArea { anchors.fill: parent; onClicked: item.clicked() }
}
