import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// The configuration pages' buttons: "filled", "tonal" or "outlined", with
// an optional leading icon.
QQC.AbstractButton {
    id: btn
    property string kind: "filled"
    property string iconName: ""
    property color tint: Theme.primary
    readonly property color fg: kind === "filled" ? Theme.textOnPrimary
                               : kind === "tonal" ? Theme.textOnSecondaryContainer : btn.tint
    implicitHeight: 40
    implicitWidth: row.implicitWidth + 32
    opacity: enabled ? 1 : 0.38
    background: Rectangle {
        radius: height / 2
        color: btn.kind === "filled" ? btn.tint : btn.kind === "tonal" ? Theme.secondaryContainer : "transparent"
        border.width: btn.kind === "outlined" ? 1 : 0
        border.color: Theme.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: btn.fg
            opacity: btn.down ? 0.12 : btn.hovered ? 0.08 : 0
        }
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            CommonIcon {
                visible: btn.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
                iconName: btn.iconName
                size: 18
                color: btn.fg
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: btn.text
                font: Theme.labelLarge
                color: btn.fg
            }
        }
    }
}
