import QtQuick
import Talvane.Widgets.Native

// Greys its content out while `disabled`: the content is drawn through the
// grey colour filter from a picture taken when it turns on (and again when
// the mask is resized or the theme changes). The content stays the same item
// either way, so it keeps its state.
Item {
    id: mask
    property bool disabled: false
    default property alias content: holder.data
    readonly property bool greyShown: mask.disabled && grey.ready
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function _refresh() {
        if (mask.disabled)
            grey.refresh()
    }
    onDisabledChanged: _refresh()
    onWidthChanged: _refresh()
    onHeightChanged: _refresh()
    Component.onCompleted: if (mask.disabled) Qt.callLater(_refresh)
    // A theme change recolours the content under the picture.
    Connections {
        target: Theme.scheme
        function onColorsChanged() { Qt.callLater(mask._refresh) }
    }

    Item {
        anchors.fill: parent
        // Hidden through a wrapper, so the picture of the holder itself is
        // taken at full opacity.
        opacity: mask.greyShown ? 0 : 1
        Item {
            id: holder
            objectName: "maskHolder"
            anchors.fill: parent
        }
    }
    GreyscaleView {
        id: grey
        objectName: "maskGrey"
        anchors.fill: parent
        source: holder
        visible: mask.greyShown
    }
}
