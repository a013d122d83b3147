import QtQuick
import Talvane.Widgets.Native

// An entrance pop: over 300 ms the content fades in during the first 30 %
// and grows from 70 % to full size.
Item {
    id: box
    default property alias content: holder.data
    property real progress: 0
    readonly property real eased: Theme.cubic(0.42, 0.0, 0.58, 1.0, progress)

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        opacity: Math.min(1, box.eased / 0.3)
        scale: 0.7 + 0.3 * Theme.cubic(0.0, 0.0, 0.2, 1.0, box.eased)
    }
    NumberAnimation on progress { from: 0; to: 1; duration: 300; running: true }
}
