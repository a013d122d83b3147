import QtQuick
import Talvane.Widgets.Native

// A plain card holding one text.
CommonCard {
    id: card
    type: "plain"
    Text {
        text: card.text
        font: Theme.bodyMedium
        color: card.foregroundColor
        padding: 12
    }
}
