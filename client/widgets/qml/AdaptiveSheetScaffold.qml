import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts

// The frame of sheet content in all three presentations: a title bar, the
// actions and the body. A side sheet without actions gets a close button.
Item {
    id: frame

    property string sheetType: "page"
    property string title
    property list<Item> actions
    default property alias body: bodyHolder.data
    property var route: null

    readonly property bool isBottom: sheetType === "bottomSheet"
    readonly property bool isSide: sheetType === "sideSheet"
    readonly property bool showsClose: isSide && actions.length === 0
    readonly property bool titleCentred: isBottom && actions.length === 0
    readonly property bool leadingAllowed: sheetType === "page" || (isSide && actions.length > 0)

    function close(value) { if (route) route.closeWith(value) }

    implicitHeight: isBottom ? column.implicitHeight : 0

    Rectangle {
        anchors.fill: parent
        color: Theme.surface
        radius: frame.isBottom ? 28 : 0
        Rectangle {
            visible: frame.isBottom
            anchors.bottom: parent.bottom
            width: parent.width
            height: 28
            color: parent.color
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "dragHandle"
            visible: frame.isBottom
            Layout.topMargin: 16
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 32
            implicitHeight: 4
            radius: 2
            color: Theme.textOnSurfaceVariant
        }
        QQC.ToolBar {
            objectName: "titleBar"
            Layout.fillWidth: true
            Layout.leftMargin: frame.isBottom ? 8 : 0
            Layout.rightMargin: frame.isBottom ? 8 : 0
            Material.background: frame.isBottom ? "transparent" : Theme.surface
            Material.elevation: 0
            background: Rectangle { color: frame.isBottom ? "transparent" : Theme.surface }
            RowLayout {
                anchors.fill: parent
                spacing: 0
                IconButton {
                    objectName: "sheetBack"
                    visible: frame.leadingAllowed && frame.sheetType === "page"
                    iconName: "arrow_back"
                    onClicked: frame.close(undefined)
                }
                Text {
                    objectName: "sheetTitle"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: frame.titleCentred ? 16 : 0
                    text: frame.title
                    font: Theme.titleLarge
                    color: Theme.textOnSurface
                    elide: Text.ElideRight
                    horizontalAlignment: frame.titleCentred ? Text.AlignHCenter : Text.AlignLeft
                }
                ActionsRow {
                    children: frame.showsClose ? [closeButton] : frame.actions
                }
            }
        }
        Item {
            id: bodyHolder
            Layout.fillWidth: true
            Layout.fillHeight: !frame.isBottom
            implicitHeight: childrenRect.height
            clip: true
        }
        Item {
            visible: frame.isBottom
            implicitHeight: 0
        }
    }

    IconButton {
        id: closeButton
        objectName: "sheetClose"
        visible: frame.showsClose
        iconName: "close"
        onClicked: frame.close(undefined)
    }
}
