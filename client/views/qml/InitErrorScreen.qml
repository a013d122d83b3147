import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts

// Shown instead of the client when its start-up failed: the error, its
// stack trace and a button that copies both.
QQC.ApplicationWindow {
    id: window
    objectName: "initErrorScreen"
    property string error
    property string stackTrace
    width: 750
    height: 600
    visible: true
    title: "Init Failed"
    Material.theme: Material.Light

    function copyText() {
        return "=== ERROR ===\n" + error + "\n\n=== STACK TRACE ===\n" + stackTrace
    }

    header: Rectangle {
        height: 56
        color: "#B3261E"
        QQC.Label {
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: "Init Failed"
            color: "white"
            font.pixelSize: 20
        }
    }

    QQC.ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 12
            Item { Layout.preferredHeight: 4 }
            Row {
                Layout.leftMargin: 16
                Layout.fillWidth: true
                spacing: 12
                QQC.Label { id: warn; text: "\u26A0"; color: "#B3261E"; font.pixelSize: 28 }
                QQC.Label {
                    width: parent.width - warn.width - 28
                    anchors.verticalCenter: warn.verticalCenter
                    wrapMode: Text.Wrap
                    font.bold: true
                    text: "The application encountered a critical error during startup and cannot continue."
                }
            }
            QQC.Label { Layout.leftMargin: 16; text: "Error Details:"; font.bold: true; font.pixelSize: 16 }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: errorText.implicitHeight + 24
                radius: 8
                color: Qt.rgba(0.976, 0.871, 0.863, 0.5)
                border.color: Qt.rgba(0.702, 0.149, 0.118, 0.5)
                TextEdit {
                    id: errorText
                    objectName: "initErrorText"
                    x: 12; y: 12
                    width: parent.width - 24
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    font.weight: Font.DemiBold
                    color: "#410E0B"
                    text: window.error
                }
            }
            QQC.Label { Layout.leftMargin: 16; text: "Stack Trace:"; font.bold: true; font.pixelSize: 16 }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: stackText.implicitHeight + 24
                radius: 8
                color: "#F5F5F5"
                border.color: "#BDBDBD"
                TextEdit {
                    id: stackText
                    x: 12; y: 12
                    width: parent.width - 24
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    font.family: "monospace"
                    font.pixelSize: 12
                    text: window.stackTrace
                }
            }
            Item { Layout.preferredHeight: 96 }
        }
    }

    QQC.RoundButton {
        objectName: "copyDetails"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        height: 56
        width: copyLabel.implicitWidth + 48
        background: Rectangle { radius: 16; color: "#B3261E" }
        contentItem: QQC.Label { id: copyLabel; text: "\u2398  Copy Details"; color: "white"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
        onClicked: {
            clip.text = window.copyText()
            clip.selectAll()
            clip.copy()
            snack.visible = true
            snackTimer.restart()
        }
    }
    TextEdit { id: clip; visible: false }
    Rectangle {
        id: snack
        objectName: "copiedSnack"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 90
        width: snackLabel.implicitWidth + 32
        height: 44
        radius: 6
        color: "#323232"
        QQC.Label { id: snackLabel; anchors.centerIn: parent; color: "white"; text: "Error details copied to clipboard" }
        Timer { id: snackTimer; interval: 2000; onTriggered: snack.visible = false }
    }
}
