import QtQuick
import Talvane.Widgets

// A dialog's title on the dialog's own surface.
Item {
    property alias text: label.text
    implicitHeight: label.implicitHeight + 36
    Text {
        id: label
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.bottomMargin: 8
        elide: Text.ElideRight
        font: Theme.titleMedium
        color: Theme.textOnSurface
    }
}
