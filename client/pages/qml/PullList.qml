import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// A list that reloads when pulled down past its top.
ListView {
    id: list
    signal pulled()
    clip: true
    boundsBehavior: Flickable.DragOverBounds
    QQC.ScrollBar.vertical: QQC.ScrollBar {}
    onDragEnded: if (contentY - originY < -72) pulled()
    Text {
        y: -list.contentY + list.originY - 32
        anchors.horizontalCenter: parent.horizontalCenter
        visible: list.contentY - list.originY < -8
        text: "\u21BB"
        font.pixelSize: 20
        color: Theme.primary
        rotation: Math.min(360, -(list.contentY - list.originY) * 4)
    }
}
