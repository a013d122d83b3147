import QtQuick
import Talvane.Widgets.Native
import QtQuick.Layouts

// A row of an editable list, drawn as part of a rounded group: the first row
// rounds its top corners, the last its bottom ones.
CommonCard {
    id: row
    property string title
    property string subtitle
    property color subtitleColor: Theme.textOnSurfaceVariant
    property Item trailing: null
    property bool isFirst: false
    property bool isLast: false
    property bool isDecorator: false
    property var tapHandler: null

    type: "filled"
    shape: isDecorator ? ({ top: 0, bottom: 0 }) : ({ top: isFirst ? 24 : 0, bottom: isLast ? 24 : 0 })
    pressHandler: tapHandler
    width: parent ? parent.width : implicitWidth

    Column {
        width: row.availableWidth
        RowLayout {
            width: parent.width
            height: Math.max(56, texts.implicitHeight + 28)
            ColumnLayout {
                id: texts
                Layout.fillWidth: true
                Layout.leftMargin: 16
                spacing: 2
                Text { text: row.title; font: Theme.bodyLarge; color: Theme.textOnSurface; elide: Text.ElideRight; Layout.fillWidth: true }
                Text { visible: row.subtitle !== ""; text: row.subtitle; font: Theme.bodyMedium; color: row.subtitleColor; Layout.fillWidth: true; elide: Text.ElideRight }
            }
            Item {
                Layout.rightMargin: 16
                implicitWidth: row.trailing ? row.trailing.implicitWidth : 0
                implicitHeight: row.trailing ? row.trailing.implicitHeight : 0
                data: row.trailing ? [row.trailing] : []
            }
        }
        Rectangle {
            objectName: "divider"
            visible: !row.isDecorator && !row.isLast
            x: 14
            width: parent.width - 28
            height: 1
            color: Theme.outlineVariant
        }
    }
}
