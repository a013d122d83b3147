import QtQuick
import Talvane.Widgets.Native

// Its children read the colour scheme generated from `primaryColor` (the
// accent colour when none), in the current brightness and scheme variant,
// from `scheme.colors`.
Item {
    id: box
    // A colour, or undefined/"" for the system accent colour.
    property var primaryColor: undefined
    property color accentColor: Theme.seed
    readonly property bool hasPrimary: primaryColor !== undefined && primaryColor !== null && primaryColor !== ""
    readonly property SeedScheme scheme: SeedScheme {
        seed: box.hasPrimary ? box.primaryColor : box.accentColor
        dark: Theme.dark
        variant: Theme.variant
    }
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
    }
}
