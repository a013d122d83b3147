import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls.Material.impl
import Qt5Compat.GraphicalEffects

// A pop-up menu card, as wide as its widest entry. `items` are objects
// {label, icon, onPressed, subItems}: an entry with sub-items opens them in
// the card; one without onPressed and without sub-items is disabled.
Item {
    id: menu

    property var items: []
    property real minItemWidth: 200
    property real itemPadding: 16
    property real fontSize: 15
    // Set by the route that shows the menu; choosing an entry closes it.
    property var route: null

    // Runs entry `index` as a click on it does.
    function choose(index) { list.choose(items[index]) }

    readonly property bool _effects: GraphicsInfo.api !== GraphicsInfo.Software

    implicitWidth: list.implicitWidth
    implicitHeight: list.implicitHeight

    Rectangle {
        id: card
        anchors.fill: parent
        radius: 14
        color: Theme.surfaceContainer
        layer.enabled: menu._effects
        layer.effect: ElevationEffect { elevation: 12 }
    }
    CommonPopupMenuItems {
        id: list
        anchors.fill: parent
        items: menu.items
        minItemWidth: menu.minItemWidth
        itemPadding: menu.itemPadding
        fontSize: menu.fontSize
        route: menu.route
        layer.enabled: menu._effects
        layer.effect: OpacityMask {
            maskSource: Rectangle { width: list.width; height: list.height; radius: card.radius }
        }
    }
}
