import QtQuick
import QtQuick.Controls
import Talvane.Widgets

// The application root: the window, the page the screens supply (one
// replaceable item, a placeholder until a page is set) and, above all of
// it, the status message of the moment.
ThemedWindow {
    id: root
    objectName: "mainWindow"
    width: 750
    height: 600
    minimumWidth: 380
    minimumHeight: 400
    visible: false
    title: "Talvane加速器"
    // The client draws its own header bar.
    flags: Qt.Window | Qt.FramelessWindowHint

    // The root page's QML file; empty shows the placeholder.
    property url pageSource: ""

    // The theme and the view size follow the client's state.
    Binding { target: Theme; property: "seed"; value: themeManager.seed; when: themeManager !== null }
    Binding { target: Theme; property: "dark"; value: themeManager.dark; when: themeManager !== null }
    Binding { target: Theme; property: "variant"; value: themeManager.variant; when: themeManager !== null }
    Binding { target: Theme; property: "pureBlack"; value: themeManager.pureBlack; when: themeManager !== null }
    Binding { target: Theme; property: "textScale"; value: themeManager.textScale; when: themeManager !== null }
    onWidthChanged: if (themeManager) themeManager.updateViewSize(width, height)
    onHeightChanged: if (themeManager) themeManager.updateViewSize(width, height)
    Component.onCompleted: if (themeManager) themeManager.updateViewSize(width, height)

    WindowHeader {
        id: header
        window: root
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 50
    }

    Loader {
        id: page
        objectName: "page"
        anchors.fill: parent
        anchors.topMargin: header.height
        source: root.pageSource
        sourceComponent: root.pageSource.toString() === "" ? placeholder : undefined
    }

    Component {
        id: placeholder
        AppSidebar {
            objectName: "placeholderPage"
            Label {
                anchors.centerIn: parent
                text: "Talvane"
                font.pixelSize: 28
                color: Theme.textOnSurface
            }
        }
    }

    // Status messages: top right, 96 below the top, one at a time.
    Rectangle {
        id: status
        objectName: "statusMessage"
        visible: statusManager !== null && statusManager.shown
        anchors.top: parent.top
        anchors.topMargin: 96 + 8
        anchors.right: parent.right
        anchors.rightMargin: 12
        width: Math.min(parent.width - 24, 500)
        height: Math.max(54, message.implicitHeight + 16)
        radius: 14
        color: Theme.surfaceContainerHigh
        z: 100
        Label {
            id: message
            anchors.left: parent.left
            anchors.right: action.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: statusManager ? statusManager.text : ""
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            color: Theme.textOnSurface
        }
        Button {
            id: action
            visible: statusManager !== null && statusManager.actionLabel !== ""
            width: visible ? implicitWidth : 0
            anchors.right: parent.right
            anchors.rightMargin: visible ? 16 : 0
            anchors.verticalCenter: parent.verticalCenter
            text: statusManager ? statusManager.actionLabel : ""
            onClicked: statusManager.pressAction()
        }
        MouseArea {
            anchors.fill: message
            onClicked: statusManager.cancelShown()
        }
    }
}
