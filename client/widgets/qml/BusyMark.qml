import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import Talvane.Widgets.Native

// The style's busy indicator, its arc drawn in the steps of a shared clock
// (see BusyArc): the window draws a frame per step, not one per screen
// refresh, while it shows.
QQC.BusyIndicator {
    id: control
    contentItem: BusyArc {
        implicitWidth: 48
        implicitHeight: 48
        color: control.Material.accent
        running: control.running
        opacity: control.running ? 1 : 0
        Behavior on opacity { OpacityAnimator { duration: 250 } }
    }
}
