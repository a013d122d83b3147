import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// One node: its name, its delay (tap to test again) and whether the group
// uses it; a tap picks it.
CommonCard {
    id: card
    required property string name
    required property string type
    required property var delay
    required property bool selected
    required property bool fixed
    property string groupType
    // "expand": the name on two lines; "shrink": one; "min": one, no type.
    property string cardType: "expand"
    objectName: "proxyCard_" + name
    isSelected: selected
    pressHandler: function () { Views.proxies.pick(card.name) }

    ColumnLayout {
        x: 10; y: 8
        width: card.width - 20
        height: card.height - 16
        spacing: 4
        EmojiText {
            Layout.fillWidth: true
            plainText: card.name
            font: Theme.bodyMedium
            maximumLineCount: card.cardType === "expand" ? 2 : 1
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            color: Theme.textOnSurface
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            Text {
                text: card.cardType === "min" ? "" : card.type
                font: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Item {
                implicitWidth: 60
                implicitHeight: 18
                // The button and the spinner are made only while they show:
                // a sheet of many cards opens without them.
                Loader {
                    active: card.delay === undefined
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: QQC.ToolButton {
                        width: 24; height: 24
                        padding: 0
                        text: "\u26A1"
                        font.pixelSize: 12
                        onClicked: Views.proxies.testDelay(card.name)
                    }
                }
                Loader {
                    active: card.delay === 0
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: BusyMark {
                        running: true
                        width: 16; height: 16
                    }
                }
                Text {
                    objectName: "delayText"
                    visible: card.delay !== undefined && card.delay !== 0
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    // -1: no answer in time; another negative value: the
                    // core answered that the test failed (a refused node).
                    text: card.delay === -1 ? Texts.delayTimeout : card.delay < 0 ? Texts.delayFailed : card.delay + " ms"
                    // Lighter tones on the dark theme's cards and deeper ones
                    // on the light theme's, selected ones included, so the
                    // delay reads at 4.5:1 or more.
                    color: card.delay < 0 ? (Theme.dark ? "#FFB4AB" : "#9A0007")
                         : card.delay < 600 ? (Theme.dark ? "#A5D6A7" : "#1B5E20") : (Theme.dark ? "#FFCC80" : "#6D4600")
                    font: Theme.labelSmall
                    MouseArea { anchors.fill: parent; onClicked: Views.proxies.testDelay(card.name) }
                }
            }
        }
    }
    Rectangle {
        visible: card.fixed
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 4
        width: 16; height: 16; radius: 8
        color: Theme.secondaryContainer
        Text { anchors.centerIn: parent; text: "\u2713"; font.pixelSize: 10; color: Theme.textOnSecondaryContainer }
    }
}
