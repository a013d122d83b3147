import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The core's and the client's log lines: search, level chips, follow the
// newest line, detail dialog and export.
CommonScaffold {
    id: page
    objectName: "logsView"
    readonly property var model: Views.logs
    title: Texts.logs
    // The scaffold's search mode: its field in the top bar, and while it is
    // on, the window's close and the back key end it first.
    searchState: ({ onSearch: function (text) { page.model.query = text }, autoAddSearch: true })
    onKeywordsUpdate: function (keywords) { page.model.keywords = keywords }

    function levelColor(level) {
        switch (level) {
        case "debug": return "#BDBDBD"
        case "warning": return "#E65100"
        case "error": return "#FF1744"
        case "silent": return "#616161"
        default: return Theme.textOnSurface
        }
    }
    // To the newest line (the model's first, at the top) after the frame, in 200 ms.
    function followEnd() {
        const from = list.contentY
        list.positionViewAtBeginning()
        const to = list.contentY
        list.contentY = from
        if (from === to) return
        follow.from = from
        follow.to = to
        follow.restart()
    }

    Item {
        anchors.fill: parent
        NullStatus {
            anchors.fill: parent
            visible: page.model.count === 0
            label: Texts.nullTip(Texts.logs)
        }
        ListView {
            id: list
            objectName: "logList"
            // At the top of the page and only as tall as its lines; the
            // newest line on top, the oldest lowest.
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            height: Math.min(parent.height, contentHeight)
            visible: page.model.count > 0
            clip: true
            model: page.model
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            // New lines come as rows above the others: followed, the list
            // moves up to them; else the rows in view stay where they are.
            onVisibleChanged: if (visible && page.model.autoScrollToEnd) Qt.callLater(page.followEnd)
            Connections {
                target: page.model
                function onModelReset() { if (page.model.autoScrollToEnd) Qt.callLater(page.followEnd) }
                function onRowsInserted() { if (page.model.autoScrollToEnd) Qt.callLater(page.followEnd) }
            }
            onMovementStarted: page.model.autoScrollToEnd = false
            delegate: Rectangle {
                required property string level
                required property string payload
                required property string dateTime
                required property int index
                width: list.width
                height: col.implicitHeight + 16
                color: index % 2 ? Theme.surface : Theme.surfaceContainerLowest
                ColumnLayout {
                    id: col
                    x: 16; y: 8
                    width: parent.width - 32
                    TextEdit {
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.Wrap
                        text: payload
                        font: Theme.bodyLarge
                        color: page.levelColor(level)
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        CommonChip { label: level; onPressedAction: page.addKeyword(level) }
                        Item { Layout.fillWidth: true }
                        Text { text: dateTime; font: Theme.bodySmall; color: Theme.alpha(Theme.textOnSurface, 204) }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    z: -1
                    onClicked: { detail.level = level; detail.payload = payload; detail.dateTime = dateTime; detail.open() }
                }
            }
        }
    }

    NumberAnimation {
        id: follow
        target: list
        property: "contentY"
        duration: 200
        easing.type: Easing.OutCubic
        // The end was measured with estimated heights of rows not yet made.
        onFinished: if (page.model.autoScrollToEnd) list.positionViewAtBeginning()
    }

    floatingActionButton: QQC.RoundButton {
        objectName: "logFab"
        width: 56; height: 56
        highlighted: true
        text: page.model.autoScrollToEnd ? "\u29B8" : "\u2912"
        font.pixelSize: 20
        onClicked: {
            page.model.autoScrollToEnd = !page.model.autoScrollToEnd
            if (page.model.autoScrollToEnd) {
                follow.stop()
                list.positionViewAtBeginning()
            }
        }
        onPressAndHold: page.model.exportLogs()
        QQC.ToolTip.visible: hovered
        QQC.ToolTip.text: Texts.exportLogs
    }

    Connections {
        target: page.model
        function onExported(ok, error) {
            if (ok) exportedDialog.open()
            else if (error !== "") toast.show(error)
        }
    }
    ModalDialog {
        id: exportedDialog
        objectName: "exportedDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 360, 420)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.tip
        footer: DialogActions { dialog: exportedDialog }
        Text { text: Texts.exportSuccess; color: Theme.textOnSurface }
    }
    ModalDialog {
        id: detail
        objectName: "logDetailDialog"
        property string level
        property string payload
        property string dateTime
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 560)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        padding: 20
        title: Texts.details(Texts.log)
        footer: DialogActions { dialog: detail }
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                spacing: 8
                // Sized for the layout: a plain width is none to it, and the
                // time would be laid over the badge.
                Rectangle {
                    objectName: "logDetailLevel"
                    radius: 6
                    Layout.preferredHeight: 22
                    Layout.preferredWidth: badge.implicitWidth + 12
                    readonly property color base: detail.level === "info" ? Theme.primary : page.levelColor(detail.level)
                    color: Qt.rgba(base.r, base.g, base.b, 0.15)
                    Text {
                        id: badge
                        anchors.centerIn: parent
                        text: detail.level.toUpperCase()
                        font: Theme.style(11, Font.Bold)
                        readonly property color c: page.levelColor(detail.level)
                        color: (detail.level === "info" || (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) > 0.5) ? Theme.textOnSurface : c
                    }
                }
                Text { objectName: "logDetailTime"; text: detail.dateTime; color: Theme.textOnSurfaceVariant; font: Theme.bodySmall }
            }
            TextEdit {
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                text: detail.payload
                font.family: "monospace"
                color: Theme.textOnSurface
            }
        }
    }
    Toast { id: toast }
}
