import QtQuick
import Talvane.Widgets.Native

// A section of rows: a header (only with a title and at least one row), then
// the rows with a divider between each two neighbours. The first section
// of a page has a header top padding of 8 instead of 24.
Column {
    id: section
    property string title
    property bool isFirst: false
    property var items: []
    readonly property bool hasHeader: title !== "" && items.length > 0

    ListHeader {
        objectName: "sectionHeader"
        visible: section.hasHeader
        height: visible ? implicitHeight : 0
        width: section.width
        title: section.title
        topInset: section.isFirst ? Theme.ap(8) : Theme.ap(24)
    }
    Repeater {
        model: section.items.length
        Column {
            required property int index
            width: section.width
            Item {
                width: parent.width
                height: section.items[index].implicitHeight
                data: [section.items[index]]
                Component.onCompleted: section.items[index].width = Qt.binding(function () { return width })
            }
            Rectangle {
                objectName: "sectionDivider"
                visible: index < section.items.length - 1
                width: parent.width
                height: visible ? 1 : 0
                color: Theme.outlineVariant
            }
        }
    }
}
