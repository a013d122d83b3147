import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// One line with an ellipsis; when the text does not fit, a long press shows
// the whole text in a tooltip above it.
Text {
    id: label
    readonly property bool cut: implicitWidth > width + 0.5
    maximumLineCount: 1
    elide: Text.ElideRight

    QQC.ToolTip {
        id: tip
        text: label.text
        y: -height - 4
        visible: false
    }
    TapHandler {
        enabled: label.cut
        onLongPressed: tip.visible = true
    }
}
