import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// The client's scroll bar: 6 px thick with round ends, draggable, shown
// while scrolling and fading out when idle.
QQC.ScrollBar {
    id: bar
    property bool thumbVisibility: false
    property bool trackVisibility: false
    interactive: true
    policy: thumbVisibility ? QQC.ScrollBar.AlwaysOn : QQC.ScrollBar.AsNeeded
    implicitWidth: orientation === Qt.Vertical ? 6 + leftPadding + rightPadding : 100
    implicitHeight: orientation === Qt.Horizontal ? 6 + topPadding + bottomPadding : 100
    padding: 2
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: Theme.alpha(Theme.textOnSurfaceVariant, bar.pressed ? 160 : 110)
        opacity: bar.policy === QQC.ScrollBar.AlwaysOn || bar.active ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
    }
    background: Rectangle {
        visible: bar.trackVisibility
        color: Theme.alpha(Theme.textOnSurfaceVariant, 30)
        radius: 6
    }
}
