import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The node-selection sheet: header with renew and latency actions, the
// proxies view, and a message bar.
ModalPopup {
    id: sheet
    objectName: "proxiesSheet"
    parent: QQC.Overlay.overlay
    // Takes the keys, so that Esc closes it whatever had them before.
    focus: true
    // Dark in either theme (the style's own dimming is light in the dark one).
    // Once open, only the strip above the body's opaque part and the row of
    // its bottom corners are dimmed; the sheet's place and the scrim's
    // height are read so that a resize of the window moves them.
    QQC.Overlay.modal: Scrim {
        readonly property bool covered: sheet.opened && !!sheet.background && sheet.y + height > 0
        alpha8: 0x8A
        coveredFrom: covered ? mapFromItem(sheet.background, 0, 24).y : -1
        coveredTo: covered ? mapFromItem(sheet.background, 0, sheet.background.height - 24).y : height
    }
    width: parent.width
    height: parent.height * 0.85
    y: parent.height - height
    padding: 0
    property var message: null   // {text, kind}

    onOpened: { message = null; view.scrollToSelected() }
    onClosed: closeTimer.stop()
    // Rounded at the corners only: the body between them is one opaque
    // rectangle, which hides what lies under it from the renderer, so a frame
    // while the sheet is open does not draw the page and scrim behind it.
    background: Item {
        Rectangle { width: parent.width; height: 48; radius: 24; color: Theme.surface }
        Rectangle { y: parent.height - 48; width: parent.width; height: 48; radius: 24; color: Theme.surface }
        Rectangle { y: 24; width: parent.width; height: parent.height - 48; color: Theme.surface; antialiasing: false }
    }

    Connections {
        target: Views.proxies
        function onPicked() { closeTimer.restart() }
        function onDelayTestFinished() { sheet.message = { text: Texts.nodeTestCompleted, kind: 1 } }
        function onNotice(text) { sheet.message = { text: text, kind: 0 } }
        function onMessage(text, kind) { sheet.message = { text: text, kind: kind } }
    }
    Timer { id: closeTimer; interval: 200; onTriggered: sheet.close() }

    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            width: 36; height: 4; radius: 2
            color: Theme.outlineVariant
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            Text { text: "\u{1F50E}"; font.pixelSize: 18 }
            Text {
                Layout.fillWidth: true
                text: Texts.nodeSelection
                font: Theme.titleMedium
                color: Theme.textOnSurface
                // Narrow windows leave the title little room beside the
                // actions: a second line, then a smaller size, before a cut.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            SheetAction {
                objectName: "renewButton"
                label: Texts.renewSubscription; icon: "\u2B07"
                onClicked: Views.proxies.renewSubscription()
            }
            SheetAction {
                objectName: "latencyTestButton"
                label: Texts.latencyTest; icon: "\u23F1"
                onClicked: {
                    sheet.message = { text: Texts.testingNodeLatency, kind: 3 }
                    Views.proxies.delayTestCurrentGroup()
                }
            }
            QQC.ToolButton { text: "\u2715"; onClicked: sheet.close() }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
        // Its room is kept while it is hidden: the nodes below never move
        // under a pointer as loading starts and stops.
        Item {
            Layout.fillWidth: true
            implicitHeight: loadingBar.implicitHeight
            QQC.ProgressBar {
                id: loadingBar
                objectName: "loadingBar"
                width: parent.width
                visible: Views.proxies.loading
                indeterminate: true
            }
        }
        ProxiesView {
            id: view
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        Rectangle {
            visible: sheet.message !== null
            Layout.fillWidth: true
            // A failure's cause may take more than one line.
            Layout.preferredHeight: Math.max(44, messageRow.implicitHeight + 24)
            // Deep tones on the light theme, light ones on the dark: the
            // text reads at 4.5:1 or more on its own tint.
            readonly property int kind: sheet.message ? sheet.message.kind : 0
            readonly property color fg: kind === 1 ? (Theme.dark ? "#81C784" : "#1B5E20")
                : kind === 2 ? (Theme.dark ? "#EF9A9A" : "#B71C1C") : (Theme.dark ? "#90CAF9" : "#0D47A1")
            color: Qt.rgba(fg.r, fg.g, fg.b, 0.12)
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(parent.fg.r, parent.fg.g, parent.fg.b, 0.3) }
            Row {
                id: messageRow
                anchors.verticalCenter: parent.verticalCenter
                x: 16
                width: parent.width - 32
                spacing: 8
                BusyMark {
                    id: messageBusy
                    visible: sheet.message && sheet.message.kind === 3
                    running: visible
                    width: 20; height: 20
                }
                Text {
                    objectName: "sheetMessage"
                    width: messageRow.width - (messageBusy.visible ? messageBusy.width + messageRow.spacing : 0)
                    wrapMode: Text.Wrap
                    text: sheet.message ? sheet.message.text : ""
                    color: parent.parent.fg
                    font: Theme.style(14, Font.Medium)
                }
            }
        }
    }

    component SheetAction: Column {
        property string label
        property string icon
        signal clicked()
        spacing: 2
        QQC.RoundButton {
            anchors.horizontalCenter: parent.horizontalCenter
            text: parent.icon
            width: 36; height: 36
            onClicked: parent.clicked()
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: parent.label
            font: Theme.labelSmall
            color: Theme.textOnSurfaceVariant
        }
    }
}
