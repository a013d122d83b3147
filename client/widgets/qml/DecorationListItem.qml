import QtQuick
import Talvane.Widgets.Native
import QtQuick.Layouts

// A row drawn as a card with square corners, followed by a divider unless
// it is in error.
CommonCard {
    id: row
    property Item title: null
    property Item trailing: null
    property real horizontalTitleGap: 16
    property real minVerticalPadding: 12
    property var tapHandler: null

    type: "filled"
    shape: ({ top: 0, bottom: 0 })
    pressHandler: tapHandler
    width: parent ? parent.width : implicitWidth

    Column {
        width: row.availableWidth
        RowLayout {
            width: parent.width
            height: Math.max(54, (row.title ? row.title.implicitHeight : 0) + 2 * row.minVerticalPadding)
            spacing: row.horizontalTitleGap
            Item {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                implicitHeight: row.title ? row.title.implicitHeight : 0
                data: row.title ? [row.title] : []
            }
            Item {
                implicitWidth: row.trailing ? row.trailing.implicitWidth : 0
                implicitHeight: row.trailing ? row.trailing.implicitHeight : 0
                data: row.trailing ? [row.trailing] : []
            }
        }
        Rectangle {
            objectName: "divider"
            visible: !row.isError
            x: 14
            width: parent.width - 28
            height: 1
            color: Theme.outlineVariant
        }
    }
}
