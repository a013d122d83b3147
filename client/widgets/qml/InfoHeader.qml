import QtQuick
import Talvane.Widgets.Native
import QtQuick.Layouts

// An icon and a label above a card's content, with optional actions at the
// end; with actions the spacing above and below shrinks by 8.
Item {
    id: header

    property var info: null            // {label, iconName}
    property list<Item> actions
    property real inset: Theme.ap(16)
    property real bottomInset: inset
    property color iconColor: Theme.textOnSurfaceVariant
    readonly property real verticalInset: actions.length > 0 ? inset - Theme.ap(8) : inset
    readonly property real actionsHeight: actions.length > 0 ? titleMetrics.height + Theme.ap(16) : 0

    implicitHeight: Math.max(titleRow.implicitHeight, actionsHeight) + verticalInset + Math.max(0, (actions.length > 0 ? bottomInset - Theme.ap(8) : bottomInset))
    implicitWidth: titleRow.implicitWidth + 2 * inset

    FontMetrics { id: metricsSource; font: Theme.titleSmall }
    QtObject { id: titleMetrics; readonly property real height: metricsSource.height }

    RowLayout {
        id: titleRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: header.inset
        anchors.rightMargin: header.inset
        anchors.topMargin: header.verticalInset
        spacing: 8
        CommonIcon {
            iconName: header.info ? header.info.iconName || "" : ""
            visible: iconName !== ""
            color: Theme.textOnSurfaceVariant
            size: 20
        }
        TooltipText {
            Layout.fillWidth: true
            text: header.info ? header.info.label : ""
            font: Theme.titleSmall
            color: Theme.textOnSurfaceVariant
        }
        Row {
            objectName: "actionsBox"
            visible: header.actions.length > 0
            Layout.preferredHeight: header.actionsHeight
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 4
            children: header.actions
        }
    }
}
