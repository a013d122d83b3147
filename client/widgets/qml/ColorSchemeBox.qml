import QtQuick
import Talvane.Widgets.Native

// A square, selectable preview of the scheme a primary colour makes: its
// primary colour on the left half of a round swatch, secondary top right,
// tertiary bottom right. Without a primary colour it previews the accent
// colour and says so with an eyedropper.
PrimaryColorBox {
    id: tile
    objectName: "colorSchemeBox"
    property bool isSelected: false
    property var pressHandler: null
    // Optional: a long press runs this instead of a tap.
    property var longPressHandler: null

    implicitWidth: 88
    implicitHeight: width

    CommonCard {
        id: card
        width: tile.width
        height: tile.width
        isSelected: tile.isSelected
        pressHandler: tile.pressHandler
        onPressAndHold: if (tile.longPressHandler) tile.longPressHandler()
        selectedOverlay: Item {
            anchors.fill: parent
            SelectIcon { anchors.centerIn: parent }
        }
        Item {
            width: card.width
            height: card.height
            Canvas {
                id: swatch
                objectName: "schemeSwatch"
                readonly property var roles: tile.scheme.colors
                readonly property color primary: roles.primary
                readonly property color secondary: roles.secondary
                readonly property color tertiary: roles.tertiary !== undefined ? roles.tertiary : roles.secondary
                anchors.centerIn: parent
                width: Math.min(72, card.width - 16)
                height: width
                onPrimaryChanged: requestPaint()
                onSecondaryChanged: requestPaint()
                onTertiaryChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    const w = width, h = height
                    ctx.reset()
                    ctx.beginPath()
                    ctx.arc(w / 2, h / 2, w / 2, 0, 2 * Math.PI)
                    ctx.clip()
                    ctx.fillStyle = primary
                    ctx.fillRect(0, 0, w / 2, h)
                    ctx.fillStyle = secondary
                    ctx.fillRect(w / 2, 0, w / 2, h / 2)
                    ctx.fillStyle = tertiary
                    ctx.fillRect(w / 2, h / 2, w / 2, h / 2)
                }
            }
            CommonIcon {
                objectName: "accentMark"
                visible: !tile.hasPrimary
                iconName: "colorize"
                size: 20
                color: Theme.textOnSurfaceVariant
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 4
            }
        }
    }
}
