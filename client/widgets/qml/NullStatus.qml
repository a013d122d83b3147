import QtQuick
import Talvane.Widgets.Native

// The empty-state view: an illustration above a label, a quarter of the way
// above the centre of the available area.
Item {
    id: status
    property string label
    property Item illustration: null

    Column {
        id: column
        objectName: "nullColumn"
        spacing: 16
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(0, (status.height - height) / 2 * 0.75)
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: status.illustration ? status.illustration.width : 0
            height: status.illustration ? status.illustration.height : 0
            data: status.illustration ? [status.illustration] : []
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            // A long label (a reason) wraps within the area.
            width: Math.min(implicitWidth, Math.max(0, status.width - 48))
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            text: status.label
            font.pixelSize: Theme.titleMedium.pixelSize
            font.bold: true
            color: Theme.alpha(Theme.textOnSurface, Theme.opacity80)
        }
    }
}
