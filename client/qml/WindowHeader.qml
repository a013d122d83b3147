import QtQuick
import QtQuick.Controls
import Talvane.Widgets

// The 40-unit bar of the frameless window: dragging it moves the window, a
// double tap toggles maximise, and at its right end pin (always on top),
// minimise, maximise and close.
Rectangle {
    id: header
    objectName: "windowHeader"

    required property Window window
    // Read from the window on creation and after each use of the buttons.
    property bool maximized: false
    property bool pinned: false
    Component.onCompleted: {
        maximized = window.visibility === Window.Maximized
        pinned = (window.flags & Qt.WindowStaysOnTopHint) !== 0
    }

    height: 40
    color: Qt.alpha(Theme.secondary, 0.08)

    function toggleMaximize() {
        if (window.visibility === Window.Maximized)
            window.showNormal()
        else
            window.showMaximized()
        maximized = window.visibility === Window.Maximized
    }
    function togglePin() {
        window.flags = window.flags ^ Qt.WindowStaysOnTopHint
        pinned = (window.flags & Qt.WindowStaysOnTopHint) !== 0
    }

    DragHandler {
        target: null
        grabPermissions: PointerHandler.CanTakeOverFromAnything
        onActiveChanged: if (active) header.window.startSystemMove()
    }
    TapHandler {
        onDoubleTapped: header.toggleMaximize()
    }

    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        HeaderButton {
            objectName: "pinButton"
            onClicked: header.togglePin()
            Rectangle {
                anchors.centerIn: parent
                width: 10; height: 10; radius: 5
                color: header.pinned ? Theme.textOnSurfaceVariant : "transparent"
                border.color: Theme.textOnSurfaceVariant
                border.width: 1.5
            }
        }
        HeaderButton {
            objectName: "minimizeButton"
            onClicked: header.window.showMinimized()
            Rectangle { anchors.centerIn: parent; width: 12; height: 1.5; color: Theme.textOnSurfaceVariant }
        }
        HeaderButton {
            objectName: "maximizeButton"
            onClicked: header.toggleMaximize()
            Rectangle {
                visible: header.maximized
                x: parent.width / 2 - 3; y: parent.height / 2 - 7
                width: 10; height: 10; color: "transparent"
                border.color: Theme.textOnSurfaceVariant; border.width: 1.5
            }
            Rectangle {
                anchors.centerIn: parent
                width: header.maximized ? 9 : 11; height: width
                color: header.maximized ? header.color : "transparent"
                border.color: Theme.textOnSurfaceVariant; border.width: 1.5
            }
        }
        HeaderButton {
            objectName: "closeButton"
            // The window's close reaches the client's close handling.
            onClicked: header.window.close()
            Image {
                anchors.centerIn: parent
                width: 18; height: 18
                source: Theme.icon("close")
            }
        }
    }

    component HeaderButton: AbstractButton {
        width: 40
        height: 40
        hoverEnabled: true
        background: Rectangle { color: parent.hovered ? Qt.alpha(Theme.textOnSurface, 0.08) : "transparent" }
    }
}
