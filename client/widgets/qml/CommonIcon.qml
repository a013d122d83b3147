import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls.impl

// One of the client's line icons, drawn in one colour.
IconImage {
    property string iconName
    property real size: 24
    source: iconName ? Theme.icon(iconName) : ""
    sourceSize: Qt.size(size, size)
    color: Theme.textOnSurfaceVariant
}
