import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The mode strip and the connect button; dimmed until the core is ready.
ColumnLayout {
    id: section
    readonly property var model: Views.dashboard
    visible: model.available
    enabled: model.initialised
    opacity: enabled ? 1 : 0.45
    spacing: 8

    Rectangle { Layout.fillWidth: true; Layout.topMargin: 4; height: 1; color: Theme.outlineVariant }
    // ---- mode strip
    Rectangle {
        id: strip
        Layout.fillWidth: true
        height: 36
        radius: 18
        color: Theme.surfaceContainerHighest
        readonly property real factor: (section.width > 800 ? 1.0 : 0.95)
        Rectangle {
            width: strip.width / 2 - 4
            height: strip.height - 6
            y: 3
            x: section.model.mode === "rule" ? 3 : strip.width / 2 + 1
            radius: height / 2
            color: Theme.surface
            Behavior on x { NumberAnimation { duration: 240; easing.type: Easing.OutCubic } }
        }
        Row {
            anchors.fill: parent
            Repeater {
                model: [{ mode: "rule", label: Texts.rule, icon: "\u2728" }, { mode: "global", label: Texts.global, icon: "\u{1F30D}" }]
                Item {
                    required property var modelData
                    width: strip.width / 2
                    height: strip.height
                    readonly property bool selected: section.model.mode === modelData.mode
                    Text {
                        anchors.centerIn: parent
                        text: parent.modelData.icon + " " + parent.modelData.label
                        font.pixelSize: Math.max(11, Math.min(14, 13 * strip.factor))
                        font.weight: Font.Medium
                        // Full strength when not selected too: a faded label
                        // fell below what reads on the strip.
                        color: parent.selected ? Theme.primary : Theme.textOnSurfaceVariant
                    }
                    MouseArea {
                        anchors.fill: parent
                        objectName: "mode_" + parent.modelData.mode
                        onClicked: section.model.setMode(parent.modelData.mode)
                    }
                }
            }
        }
    }
    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
    // ---- connect button
    QQC.Button {
        id: connect
        objectName: "quickConnect"
        readonly property bool running: section.model.running
        Layout.fillWidth: true
        Layout.preferredHeight: 54
        onClicked: section.model.quickConnect(running)
        background: Rectangle {
            radius: 14
            color: connect.running ? "#D32F2F" : Theme.primary
            Rectangle { anchors.fill: parent; radius: 14; color: "white"; opacity: connect.visualFocus ? 0.2 : 0 }
        }
        contentItem: Text {
            text: (connect.running ? "\u23FB  " + Texts.disconnecting : "\u23FB  " + Texts.openConnect)
            // The primary is light in the dark theme: its own text colour.
            color: connect.running ? "white" : Theme.textOnPrimary
            font: Theme.style(18, Font.Bold)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    // The node in force failed its last test: the button alone would not
    // tell why every request fails.
    Text {
        objectName: "nodeFailedWarning"
        Layout.fillWidth: true
        visible: text !== ""
        text: section.model.selectorWarning
        wrapMode: Text.Wrap
        color: Theme.error
        font: Theme.labelMedium
    }
}
