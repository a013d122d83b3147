import QtQuick
import Talvane.Widgets

// The leading mark of a settings row.
Text {
    property string glyph
    text: glyph
    width: 24
    horizontalAlignment: Text.AlignHCenter
    font.pixelSize: 18
    color: Theme.textOnSurfaceVariant
}
