import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// A translucent pill of the dashboard's top overlay.
QQC.AbstractButton {
    id: pill
    property alias content: holder.data
    implicitHeight: 36
    implicitWidth: holder.childrenRect.width + 24
    hoverEnabled: true
    background: Rectangle {
        radius: height / 2
        color: Theme.alpha(Theme.surfaceContainerHigh, pill.hovered ? 250 : 225)
        border.color: Theme.alpha(Theme.outlineVariant, 140)
    }
    contentItem: Item {
        Item {
            id: holder
            anchors.centerIn: parent
            width: childrenRect.width
            height: childrenRect.height
        }
    }
}
