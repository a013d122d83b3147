import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// The scrolling body of a settings page: its rows one under the other
// (hidden rows take no room) and 16 px below the last.
Flickable {
    id: view
    default property alias rows: column.data
    contentWidth: width
    contentHeight: column.height + 16
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    QQC.ScrollBar.vertical: CommonScrollBar {}

    Column {
        id: column
        width: view.width
    }
}
