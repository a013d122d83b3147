import QtQuick
import QtQuick.Controls
import Talvane.Widgets
import Talvane.Views

ThemedWindow {
    id: root
    objectName: "mainWindow"
    width: 750
    height: 600
    minimumWidth: 380
    minimumHeight: 400
    visible: true
    title: "Talvane"

    StartGate { anchors.fill: parent }
}
