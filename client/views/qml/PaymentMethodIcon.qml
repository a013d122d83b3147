import QtQuick
import Talvane.Widgets

// A payment method's picture through the image cache, or the payment glyph
// while it loads, when it fails and when the method has none.
Item {
    id: icon
    property string icon
    property real size: 32
    implicitWidth: size
    implicitHeight: size
    Component {
        id: glyph
        Rectangle {
            radius: 10
            color: Theme.alpha(Theme.primaryContainer, 115)
            Text {
                anchors.centerIn: parent
                text: "\u{1F4B3}"
                font.pixelSize: icon.size * 0.55
                color: Theme.primary
            }
        }
    }
    Loader {
        anchors.fill: parent
        sourceComponent: icon.icon === "" ? glyph : cached
    }
    Component {
        id: cached
        ImageCacheWidget { url: icon.icon; fallback: glyph }
    }
}
