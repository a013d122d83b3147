import QtQuick
import Talvane.Widgets.Native

// A row of top-bar actions: `space` between each two neighbours and one
// trailing gap of 8 after the last.
Row {
    id: row
    property real space: 4
    spacing: space
    rightPadding: 8
}
