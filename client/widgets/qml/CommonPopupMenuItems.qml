import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// The entries of a pop-up menu, and the sub-menu an entry opens: a header
// with a back arrow and the entry's label above its own entries, slid in over
// the main list. Every opening starts on the main list.
AnimatedCrossSlide {
    id: list

    property var items: []
    property real minItemWidth: 200
    property real itemPadding: 16
    property real fontSize: 15
    property var route: null

    property var subItems: []
    property string subTitle: ""
    property bool showSub: false

    crossSlideState: showSub ? "showSecond" : "showFirst"
    duration: 250

    function _hasAction(data) { return !!(data && ((data.subItems && data.subItems.length > 0) || data.onPressed)) }
    function choose(data) {
        if (!_hasAction(data))
            return
        if (data.subItems && data.subItems.length > 0) {
            subItems = data.subItems
            subTitle = data.label || ""
            showSub = true
            return
        }
        // The route goes first, then the command.
        const run = data.onPressed
        if (route)
            route.close()
        run()
    }

    first: Item {
        id: main
        objectName: "popupMainItems"
        readonly property real naturalWidth: {
            let w = list.minItemWidth
            for (let i = 0; i < entries.count; ++i) {
                const it = entries.itemAt(i)
                if (it)
                    w = Math.max(w, it.implicitWidth)
            }
            return w
        }
        implicitWidth: naturalWidth
        implicitHeight: column.implicitHeight
        Column {
            id: column
            width: parent.width
            Repeater {
                id: entries
                model: list.items
                QQC.AbstractButton {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property color foreground: enabled ? Theme.textOnSurface : Theme.alpha(Theme.textOnSurface, 77)
                    objectName: "popupItem" + index
                    width: column.width
                    enabled: list._hasAction(modelData)
                    hoverEnabled: true
                    leftPadding: list.itemPadding
                    topPadding: list.itemPadding
                    bottomPadding: list.itemPadding
                    rightPadding: 64
                    implicitWidth: Math.max(list.minItemWidth, implicitContentWidth + leftPadding + rightPadding)
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    text: modelData.label || ""
                    onClicked: list.choose(modelData)
                    background: Rectangle {
                        color: entry.down ? Theme.alpha(Theme.textOnSurface, 31)
                            : (entry.hovered && entry.enabled ? Theme.alpha(Theme.textOnSurface, 20) : "transparent")
                        Rectangle {
                            visible: entry.index < entries.count - 1
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 1
                            color: Theme.alpha(Theme.outlineVariant, 128)
                        }
                    }
                    contentItem: Row {
                        spacing: 16
                        CommonIcon {
                            visible: !!entry.modelData.icon
                            anchors.verticalCenter: parent.verticalCenter
                            iconName: entry.modelData.icon || ""
                            size: 19
                            width: 19
                            height: 19
                            color: entry.foreground
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.text
                            font: Theme.style(list.fontSize)
                            color: entry.foreground
                        }
                    }
                }
            }
        }
    }

    second: Item {
        objectName: "popupSubMenu"
        implicitWidth: subLoader.item ? Math.max(header.implicitWidth, subLoader.item.implicitWidth) : 0
        implicitHeight: subLoader.item ? header.implicitHeight + subLoader.item.implicitHeight : 0
        Row {
            id: header
            visible: !!subLoader.item
            leftPadding: 8
            topPadding: 6
            bottomPadding: 2
            spacing: 4
            readonly property color tone: Theme.alpha(Theme.textOnSurfaceVariant, 204)
            QQC.AbstractButton {
                objectName: "popupBack"
                anchors.verticalCenter: parent.verticalCenter
                padding: 8
                onClicked: list.showSub = false
                contentItem: CommonIcon { iconName: "arrow_back"; size: 18; width: 18; height: 18; color: header.tone }
                background: Rectangle {
                    radius: width / 2
                    color: parent.down ? Theme.alpha(Theme.textOnSurface, 31) : (parent.hovered ? Theme.alpha(Theme.textOnSurface, 20) : "transparent")
                }
            }
            Text {
                visible: list.subTitle !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: list.subTitle
                font: Theme.bodySmall
                color: header.tone
            }
        }
        // Built only while there are sub-items, so nesting ends.
        Loader {
            id: subLoader
            y: header.implicitHeight
            width: parent.width
            active: list.subItems.length > 0
            source: "CommonPopupMenuItems.qml"
            onLoaded: {
                item.items = Qt.binding(function () { return list.subItems })
                item.minItemWidth = list.minItemWidth
                item.itemPadding = list.itemPadding
                item.fontSize = list.fontSize
                item.route = Qt.binding(function () { return list.route })
            }
        }
    }
}
