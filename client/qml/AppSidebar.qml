import QtQuick
import QtQuick.Controls
import Talvane.Widgets
import Talvane.L10n

// The desktop layout of the home page: a navigation rail with the
// application icon and a settings button on the left, the page on the
// right. In the mobile layout only the page is shown.
Item {
    id: sidebar
    objectName: "appSidebar"

    // The page the rail sits beside.
    default property alias content: page.data
    readonly property var navigation: shell.navigation
    readonly property bool mobile: navigation === undefined || navigation.viewMode === "mobile"

    Rectangle {
        id: rail
        objectName: "navigationRail"
        visible: !sidebar.mobile
        width: visible ? Math.max(88, column.implicitWidth) : 0
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        color: Theme.surfaceContainer

        Column {
            id: column
            anchors.fill: parent
            spacing: 0
            Item { width: 1; height: 10 }
            // The application icon.
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 50; height: 50; radius: 14
                color: Theme.surfaceContainerHighest
                Label { anchors.centerIn: parent; text: "T"; font.pixelSize: 24; font.bold: true; color: Theme.primary }
            }
            Item { width: 1; height: 12 }
            ListView {
                id: destinations
                objectName: "railDestinations"
                width: parent.width
                height: parent.height - 10 - 50 - 12 - 16 - 40 - 16
                clip: true
                interactive: contentHeight > height
                model: sidebar.navigation ? sidebar.navigation.navigationItems : []
                currentIndex: sidebar.navigation ? sidebar.navigation.currentIndex : 0
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    width: destinations.width
                    height: 64
                    highlighted: ListView.isCurrentItem
                    contentItem: Label {
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        text: shell.railLabel(modelData.label, modelData.description || "")
                        font.bold: highlighted
                        color: Theme.textOnSurface
                    }
                    onClicked: shell.toPage(modelData.label)
                }
            }
            Item { width: 1; height: 16 }
            RoundButton {
                objectName: "settingsButton"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40; height: 40
                text: "⚙"
                ToolTip.visible: hovered
                ToolTip.text: Texts.settings
                onClicked: shell.settingsRequested()
            }
        }
    }

    Item {
        id: page
        objectName: "sidebarPage"
        anchors.left: rail.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        clip: true
        onWidthChanged: if (!sidebar.mobile) shell.reportContentWidth(width)
    }
}
