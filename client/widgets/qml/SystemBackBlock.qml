import QtQuick
import Talvane.Widgets.Native

// Switches the application's back-or-exit action off while it is on screen;
// set after the frame it first appears in, cleared after it leaves.
Item {
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
    Component.onCompleted: Qt.callLater(function () { ShellState.backBlock() })
    Component.onDestruction: ShellState.unBackBlockLater()
}
