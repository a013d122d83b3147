import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: root
    objectName: "mainWindow"
    width: 750
    height: 600
    minimumWidth: 380
    minimumHeight: 400
    visible: true
    title: "Talvane"
}
