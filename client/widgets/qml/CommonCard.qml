import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material

// The selectable card under tiles, toggles, list decorations and previews.
// Without `pressHandler` it is disabled. Colours follow type ("plain" or
// "filled"), selection, error state and the interaction state.
QQC.AbstractButton {
    id: card

    property string type: "plain"
    property bool isSelected: false
    property bool isError: false
    property var pressHandler: null
    property Item selectedOverlay: null
    default property alias content: holder.data
    property var info: null          // {label, iconName}
    property real radius: 14
    // {top, bottom}: corner radii that replace `radius`.
    property var shape: null
    property real cardPadding: 0

    readonly property bool active: hovered || visualFocus || down
    readonly property real topRadius: shape ? shape.top : radius
    readonly property real bottomRadius: shape ? shape.bottom : radius

    readonly property color backgroundColor: type === "filled"
        ? (isSelected ? Theme.alpha(Theme.secondaryContainer, Theme.opacity80) : Theme.surfaceContainerHigh)
        : (isSelected ? Theme.secondaryContainer : Theme.surfaceContainerLow)
    readonly property color foregroundColor: isError ? Theme.error
        : (isSelected ? Theme.textOnSecondaryContainer : Theme.textOnSurfaceVariant)
    readonly property color iconColor: isError ? Theme.error : Theme.primary
    // A transparent colour means no border.
    readonly property color borderColor: {
        if (isError) {
            if (type === "filled")
                return Theme.error
            if (isSelected)
                return Theme.alpha(Theme.error, active ? Theme.opacity80 : Theme.opacity60)
            return Theme.alpha(Theme.error, active ? Theme.opacity38 : Theme.opacity30)
        }
        if (type === "filled")
            return "transparent"
        if (isSelected)
            return active ? Theme.alpha(Theme.primary, Theme.opacity80) : Theme.primary
        return active ? Theme.alpha(Theme.primary, Theme.opacity60) : Theme.surfaceContainerHighest
    }
    readonly property bool hasBorder: borderColor.a > 0

    enabled: pressHandler !== null
    hoverEnabled: true
    padding: cardPadding
    onClicked: if (pressHandler) pressHandler()
    implicitWidth: Math.max(holder.implicitWidth, infoHeader.visible ? infoHeader.implicitWidth : 0) + leftPadding + rightPadding
    implicitHeight: holderColumn.implicitHeight + topPadding + bottomPadding

    background: Item {
        RoundedBox {
            anchors.fill: parent
            topRadius: card.topRadius
            bottomRadius: card.bottomRadius
            // A plain card loses its background while disabled.
            color: card.type === "plain" && !card.enabled ? "transparent" : card.backgroundColor
            borderColor: card.borderColor
            borderWidth: card.hasBorder ? 1 : 0
        }
        // The hover and press tint: left out while clear, so that an idle
        // card draws no second antialiased layer (a sheet shows dozens).
        RoundedBox {
            anchors.fill: parent
            visible: color.a > 0
            topRadius: card.topRadius
            bottomRadius: card.bottomRadius
            color: card.down ? Theme.alpha(card.foregroundColor, 31) : (card.hovered ? Theme.alpha(card.foregroundColor, 20) : "transparent")
        }
    }

    contentItem: Item {
        implicitHeight: holderColumn.implicitHeight
        Column {
            id: holderColumn
            width: parent.width
            // Made only for a card with a header: a sheet of many cards
            // opens without one per card.
            Loader {
                id: infoHeader
                active: !!card.info
                visible: active
                width: parent.width
                sourceComponent: InfoHeader {
                    info: card.info
                    bottomInset: 0
                    iconColor: card.iconColor
                }
            }
            Item {
                id: holder
                width: parent.width
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
        Item {
            objectName: "overlayHolder"
            anchors.fill: parent
            visible: card.isSelected && !!card.selectedOverlay
            data: card.selectedOverlay ? [card.selectedOverlay] : []
        }
    }
}
