import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// The top bar of a shell page: its title and the refresh button.
RowLayout {
    id: bar
    property string title
    property bool refreshing: false
    signal refresh()
    spacing: 8
    Text {
        Layout.fillWidth: true
        text: bar.title
        font: Theme.titleLarge
        color: Theme.textOnSurface
        elide: Text.ElideRight
    }
    IconButton {
        objectName: "refreshButton"
        // Kept enabled while a refresh runs, so that it follows the pointer:
        // a disabled button keeps the hover it had, and its tooltip with it.
        text: bar.refreshing ? "" : "\u21BB"
        font.pixelSize: 20
        QQC.ToolTip.visible: hovered && !bar.refreshing
        QQC.ToolTip.text: Texts.refresh
        onClicked: if (!bar.refreshing) bar.refresh()
        QQC.BusyIndicator {
            anchors.centerIn: parent
            width: 20; height: 20
            visible: bar.refreshing
            running: visible
        }
    }
}
