import QtQuick
import Talvane.Widgets.Native
import QtQuick.Layouts

// A section header: title, optional subtitle and end-aligned actions.
Item {
    id: header
    property string title
    property string subtitle
    property list<Item> actions
    property real leftInset: Theme.ap(16)
    property real topInset: Theme.ap(24)
    property real rightInset: Theme.ap(8)
    property real bottomInset: Theme.ap(8)

    implicitHeight: row.implicitHeight + topInset + bottomInset
    implicitWidth: row.implicitWidth + leftInset + rightInset

    RowLayout {
        id: row
        x: header.leftInset
        y: header.topInset
        width: header.width - header.leftInset - header.rightInset
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: header.title
                font.pixelSize: Theme.labelLarge.pixelSize
                font.weight: Font.DemiBold
                color: Theme.alpha(Theme.textOnSurfaceVariant, Theme.opacity80)
            }
            Text {
                visible: header.subtitle !== ""
                text: header.subtitle
                font: Theme.bodySmall
                color: Theme.outline
            }
        }
        ActionsRow {
            Layout.alignment: Qt.AlignRight
            children: header.actions
        }
    }
}
