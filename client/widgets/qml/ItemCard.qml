import QtQuick
import Talvane.Widgets.Native

// A header with actions followed by content.
Column {
    property var info: null
    property alias actions: header.actions
    default property alias content: holder.data
    spacing: 16
    InfoHeader { id: header; width: parent.width; info: parent.info }
    Item {
        id: holder
        width: parent.width
        implicitHeight: childrenRect.height
    }
}
