import QtQuick
import Talvane.Widgets.Native
import Qt5Compat.GraphicalEffects

// Greys its content out while `disabled`. The content stays the same item
// either way, so it keeps its state.
Item {
    id: mask
    property bool disabled: false
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        objectName: "maskHolder"
        anchors.fill: parent
        layer.enabled: mask.disabled && GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: Desaturate { desaturation: 1.0 }
        opacity: mask.disabled && GraphicsInfo.api === GraphicsInfo.Software ? 0.6 : 1.0
    }
}
