import QtQuick
import QtQuick.Controls as QQC

// A switch with an outlined track and a solid thumb: off reads as clearly
// as on against the surface it sits on.
QQC.Switch {
    id: toggle
    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 52
        implicitHeight: 32
        x: toggle.leftPadding + (toggle.availableWidth - width) / 2
        y: toggle.topPadding + (toggle.availableHeight - height) / 2
        radius: height / 2
        color: toggle.checked ? Theme.primary : Theme.surfaceContainerHighest
        border.width: 2
        border.color: toggle.checked ? Theme.primary : Theme.outline
        opacity: toggle.enabled ? 1 : 0.38
        Rectangle {
            objectName: "switchThumb"
            readonly property real size: toggle.checked || toggle.pressed ? 24 : 16
            width: size
            height: size
            radius: size / 2
            anchors.verticalCenter: parent.verticalCenter
            x: toggle.checked ? parent.width - width - 4 : 8
            color: toggle.checked ? Theme.textOnPrimary : Theme.outline
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
}
