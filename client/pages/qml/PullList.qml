import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// A list that reloads when pulled down past its top.
ListView {
    id: list
    signal pulled()
    // How far the list is pulled beyond its top.
    readonly property real pull: originY - topMargin - contentY
    clip: true
    boundsBehavior: Flickable.DragOverBounds
    QQC.ScrollBar.vertical: QQC.ScrollBar {}
    onDragEnded: if (pull > 72) pulled()
    Text {
        parent: list
        y: Math.min(list.pull, 72) - 28
        anchors.horizontalCenter: parent.horizontalCenter
        visible: list.pull > 8
        text: "\u21BB"
        font.pixelSize: 20
        color: Theme.primary
        rotation: Math.min(360, list.pull * 4)
    }
}
