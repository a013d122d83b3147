import QtQuick
import Talvane.Widgets.Native

// The lift of a dragged row: grows to 102 % as `lift` goes from 0 to 1.
Item {
    id: deco
    default property alias content: holder.data
    property real lift: 0
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        scale: 1 + 0.02 * Theme.cubic(0.42, 0.0, 0.58, 1.0, deco.lift)
    }
}
