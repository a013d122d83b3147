import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// One option of the find bar ("Aa", ".*"), drawn filled while on.
QQC.AbstractButton {
    id: t
    checkable: true
    implicitWidth: 40
    implicitHeight: 32
    background: Rectangle {
        radius: 8
        color: t.checked ? Theme.primary : "transparent"
    }
    contentItem: Text {
        text: t.text
        font: Theme.labelLarge
        color: t.checked ? Theme.textOnPrimary : Theme.textOnSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
