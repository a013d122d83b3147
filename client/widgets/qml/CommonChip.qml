import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material

// A small chip: type "delete" reports only from its delete mark, type
// "action" when the chip itself is tapped.
QQC.AbstractButton {
    id: chip

    property string label
    property string type: "action"
    property string avatar: ""
    signal pressedAction()

    implicitHeight: 32
    implicitWidth: contentRow.implicitWidth + 16
    hoverEnabled: true
    onClicked: if (type === "action") pressedAction()

    background: Rectangle {
        radius: 8
        color: chip.hovered && chip.type === "action" ? Theme.alpha(Theme.textOnSurfaceVariant, 20) : "transparent"
        border.color: Theme.outlineVariant
        border.width: 1
    }
    contentItem: Row {
        id: contentRow
        x: 8
        spacing: 4
        CommonIcon {
            visible: chip.avatar !== ""
            iconName: chip.avatar
            size: 18
            color: Theme.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: chip.label
            font: Theme.labelLarge
            color: Theme.textOnSurfaceVariant
            leftPadding: 4
            rightPadding: 4
            anchors.verticalCenter: parent.verticalCenter
        }
        QQC.AbstractButton {
            id: deleteMark
            objectName: "deleteMark"
            visible: chip.type === "delete"
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            onClicked: chip.pressedAction()
            contentItem: CommonIcon { iconName: "close"; size: 18 }
        }
    }
}
