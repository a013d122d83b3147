import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// Picks one option from radio rows; a row or an unselected radio closes with
// its option, the selected radio clicked again closes with none.
CommonDialog {
    id: dialog

    property var options: []
    property var value
    property var textBuilder: function (option) { return String(option) }
    readonly property alias rows: repeater

    leftPadding: 8
    rightPadding: 8
    topPadding: 16
    bottomPadding: 16

    function _scrollToSelected() {
        const i = options.indexOf(value)
        if (i < 0)
            return
        const item = repeater.itemAt(i)
        if (!item)
            return
        const f = dialog.flickable
        if (item.y < f.contentY || item.y + item.height > f.contentY + f.height)
            f.contentY = Math.min(item.y, Math.max(0, f.contentHeight - f.height))
    }
    onOpened: Qt.callLater(_scrollToSelected)

    Repeater {
        id: repeater
        model: dialog.options
        ListItem {
            required property var modelData
            width: parent ? parent.width : 0
            title: dialog.textBuilder(modelData)
            leftPadding: 12
            rightPadding: 16
            horizontalTitleGap: 8
            minVerticalPadding: 12
            delegate: RadioDelegate {
                value: modelData
                groupValue: dialog.value
                onTap: dialog.closeWith(modelData)
                onToggled: function (v) { dialog.closeWith(v) }
            }
        }
    }
}
