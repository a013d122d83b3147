import QtQuick
import Talvane.Widgets.Native

// Shows its content always; the content takes taps, drags and hovers only
// while `active`.
Item {
    property bool active: true
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        enabled: parent.active
    }
}
