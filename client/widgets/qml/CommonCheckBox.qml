import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// A round check box; without a change handler it is disabled.
QQC.AbstractButton {
    id: box
    property var value: false
    property var changeHandler: null
    enabled: changeHandler !== null
    implicitWidth: 24
    implicitHeight: 24
    onClicked: if (changeHandler) changeHandler(!value)
    background: Rectangle {
        radius: width / 2
        color: box.value ? Theme.primary : "transparent"
        border.width: box.value ? 0 : 2
        border.color: box.enabled ? Theme.textOnSurfaceVariant : Theme.alpha(Theme.textOnSurface, Theme.opacity38)
        CommonIcon {
            anchors.centerIn: parent
            visible: box.value === true
            iconName: "check"
            size: 16
            color: Theme.textOnPrimary
        }
    }
}
