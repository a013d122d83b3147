import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The groups as tabs and the current group's nodes as a grid of cards of
// one computed height.
Item {
    id: view
    readonly property var model: Views.proxies
    // The layout and card kind settings; the kind changes with either.
    readonly property string cardType: model.cardType
    readonly property int columns: Math.max(1, model.columns)
    // Whole pixels: a card's antialiased edge then falls on a pixel row
    // rather than being spread over two.
    readonly property real itemHeight: Math.ceil((cardType === "expand" ? 2 : 1) * bodyM.height + 10 + bodyS.height
                                                 + 4 + 1 + labelS.height + 3)

    FontMetrics { id: bodyM; font: Theme.bodyMedium }
    FontMetrics { id: bodyS; font: Theme.bodySmall }
    FontMetrics { id: labelS; font: Theme.labelSmall }

    // The offset counts from the top of the grid's padding, which the view
    // keeps outside its content: its top lies at originY - topMargin.
    function scrollToSelected() {
        var max = grid.contentHeight + grid.topMargin + grid.bottomMargin - grid.height
        if (max <= 0) return
        grid.contentY = grid.originY - grid.topMargin + Math.min(model.selectedOffset(columns, itemHeight) + 16, max)
    }

    NullStatus {
        objectName: "proxiesNullStatus"
        anchors.fill: parent
        visible: view.model.groups.length === 0
        label: view.model.tooLargeMegabytes > 0 ? Texts.proxiesTooLargeToList(view.model.tooLargeMegabytes)
                                                : Texts.nullTip(Texts.proxies)
    }

    ColumnLayout {
        anchors.fill: parent
        visible: view.model.groups.length > 0
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            QQC.TabBar {
                id: tabs
                objectName: "groupTabs"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                currentIndex: view.model.currentIndex
                background: Item {}
                Repeater {
                    model: view.model.groups
                    QQC.TabButton {
                        required property string modelData
                        text: modelData
                        font.capitalization: Font.MixedCase
                        width: implicitWidth
                        onClicked: view.model.selectGroup(modelData)
                    }
                }
            }
            QQC.ToolButton {
                visible: tabs.contentWidth > tabs.width
                text: ShellState.isMobile ? "\u2304" : "\u203A"
                onClicked: groupMenu.open()
                QQC.Menu {
                    id: groupMenu
                    title: Texts.proxyGroup
                    Repeater {
                        model: view.model.groups
                        QQC.MenuItem {
                            required property string modelData
                            text: modelData
                            checkable: true
                            checked: modelData === view.model.currentGroup
                            onTriggered: view.model.selectGroup(modelData)
                        }
                    }
                }
            }
        }
        GridView {
            id: grid
            objectName: "proxyGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            leftMargin: 16
            rightMargin: 16
            topMargin: 16
            bottomMargin: 96
            cellWidth: (width - 32) / view.columns
            cellHeight: view.itemHeight + 8
            model: view.model
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            delegate: ProxyCard {
                width: grid.cellWidth - 8
                height: view.itemHeight
                groupType: view.model.groupType
                cardType: view.cardType
            }
        }
    }
}
