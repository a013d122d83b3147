import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// A button filled with the primary colour (or the error colour).
QQC.Button {
    id: button
    property bool danger: false
    property bool busy: false
    readonly property color fill: danger ? Theme.error : Theme.primary
    implicitHeight: 44
    background: Rectangle {
        radius: 12
        color: button.down ? Qt.darker(button.fill, 1.15) : button.fill
        opacity: button.enabled ? 1 : 0.6
    }
    contentItem: Item {
        implicitWidth: label.implicitWidth + 24
        implicitHeight: label.implicitHeight
        Text {
            id: label
            anchors.centerIn: parent
            visible: !button.busy
            text: button.text
            font: Theme.labelLarge
            color: button.danger ? Theme.textOnError : Theme.textOnPrimary
        }
        QQC.BusyIndicator {
            anchors.centerIn: parent
            width: 24; height: 24
            visible: button.busy
            running: visible
        }
    }
}
