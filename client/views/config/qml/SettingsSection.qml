import QtQuick
import Talvane.Widgets

// A section of settings items: a header (when titled), then the rows; with
// `divided`, a thin line between each two shown neighbours.
Column {
    id: section
    property string title
    property bool isFirst: false
    property bool divided: false
    default property alias rows: rowsColumn.data

    width: parent ? parent.width : implicitWidth

    function _divide() {
        const shown = []
        for (let i = 0; i < rowsColumn.children.length; ++i) {
            const r = rowsColumn.children[i]
            if (r.visible && r.hasOwnProperty("divided"))
                shown.push(r)
        }
        for (let j = 0; j < shown.length; ++j)
            shown[j].divided = section.divided && j < shown.length - 1
    }

    ListHeader {
        objectName: "sectionHeader"
        visible: section.title !== ""
        height: visible ? implicitHeight : 0
        width: section.width
        title: section.title
        topInset: section.isFirst ? Theme.ap(8) : Theme.ap(24)
    }
    Column {
        id: rowsColumn
        width: section.width
        onChildrenChanged: Qt.callLater(section._divide)
        onHeightChanged: Qt.callLater(section._divide)
    }
}
