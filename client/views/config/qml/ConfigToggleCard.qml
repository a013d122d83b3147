import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// A card that shows one option on or off; a tap flips it.
QQC.AbstractButton {
    id: card
    checkable: false
    implicitHeight: 48
    background: Rectangle {
        radius: 12
        color: card.checked ? Theme.secondaryContainer : "transparent"
        border.width: 1
        border.color: card.checked ? Theme.secondary : Theme.outlineVariant
    }
    contentItem: Text {
        text: card.text
        font: Theme.labelLarge
        color: card.checked ? Theme.textOnSecondaryContainer : Theme.textOnSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
