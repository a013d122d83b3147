import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The node the main group uses, with its delay; opens the node sheet.
QQC.AbstractButton {
    id: card
    objectName: "proxySelector"
    readonly property var model: Views.dashboard
    property bool compact: false
    signal openRequested()
    readonly property bool active: model.selectorActive
    readonly property color tint: active ? Theme.primary : Theme.textOnSurfaceVariant
    implicitHeight: compact ? 56 : 64
    focusPolicy: Qt.StrongFocus
    onClicked: if (model.openSelector()) openRequested()
    Keys.onSpacePressed: clicked()
    Keys.onReturnPressed: clicked()

    background: Rectangle {
        radius: 16
        color: card.active ? Theme.alpha(Theme.primary, card.down ? 40 : 22) : Theme.surfaceContainerHigh
        border.color: card.active ? Theme.alpha(Theme.primary, 120) : Theme.outlineVariant
    }
    contentItem: RowLayout {
        spacing: 12
        anchors.leftMargin: 12
        Rectangle {
            Layout.leftMargin: 12
            width: 36; height: 36; radius: 18
            color: Theme.alpha(card.tint, 36)
            Text { anchors.centerIn: parent; text: "\u{1F310}"; font.pixelSize: 18; color: card.tint }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text { text: Texts.nodeSelection; font: Theme.labelMedium; color: Theme.textOnSurfaceVariant }
            Text {
                objectName: "selectorLabel"
                Layout.fillWidth: true
                text: card.model.selectorLabel
                elide: Text.ElideRight
                font: Theme.style(card.compact ? 14 : 15, Font.Medium)
                color: card.active ? Theme.primary : Theme.textOnSurfaceVariant
            }
        }
        Rectangle {
            readonly property int delay: card.model.selectorDelay
            // A failed last test says so in its word, on the red of a slow node.
            readonly property string failure: card.model.selectorFailure
            visible: delay > 0 || failure !== ""
            radius: 10
            height: 22
            width: delayText.implicitWidth + 14
            color: failure !== "" ? "#C62828" : delay < 100 ? "#2E7D32" : (delay < 200 ? "#EF6C00" : "#C62828")
            Text {
                id: delayText
                objectName: "selectorDelay"
                anchors.centerIn: parent
                text: parent.failure !== "" ? parent.failure : parent.delay + "ms"
                color: "white"
                font: Theme.labelSmall
            }
        }
        Text { Layout.rightMargin: 14; text: "\u203A"; font.pixelSize: 24; color: card.tint }
    }
}
