import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models
import Talvane.Map

// The dashboard: the world map behind everything, a slim overlay with the
// core status, run time and speed, and a floating card with the node
// selector and the connect controls.
Item {
    id: page
    objectName: "dashboard"
    readonly property var model: Views.dashboard
    readonly property bool compact: width < 400

    function gate() {
        var p = page.parent
        while (p && p.objectName !== "startGate") p = p.parent
        return p
    }
    Connections {
        target: page.model
        function onNotice(text) { if (page.gate()) page.gate().notify(text) }
        function onSubscriptionAlert(text) { alert.show(text, true) }
    }
    // The entry pop-ups, after the first frame.
    Component.onCompleted: Qt.callLater(function () { if (Views.popups) Views.popups.start() })
    Component.onDestruction: if (Views.popups) Views.popups.stop()
    Connections {
        target: Views.popups
        function onShowNotice(title, content) { noticeDialog.show(title, content) }
        function onShowCheckin() { checkinDialog.open() }
    }

    // The node sheet's items drawn once after the first frame, under the
    // opaque backdrop: their shaders are compiled before the sheet opens.
    Loader {
        id: sheetWarmup
        objectName: "sheetWarmup"
        active: false
        sourceComponent: SheetWarmup { onDone: Qt.callLater(function () { sheetWarmup.active = false }) }
        Connections {
            target: page.Window.window
            enabled: !sheetWarmup.started
            function onFrameSwapped() { sheetWarmup.started = true; sheetWarmup.active = true }
        }
        property bool started: false
    }

    // ---- the map, its backdrop, the band and the floating card. While the
    // node sheet is open they are cut to the strip above it and its rounded
    // corners: the rest lies under the sheet's opaque body, and the software
    // rasterizer would still go over it on each frame of a busy mark.
    Item {
        id: beneathSheet
        objectName: "beneathSheet"
        width: page.width
        clip: proxiesSheet.opened
        height: proxiesSheet.opened && proxiesSheet.background
                ? Math.min(page.height, Math.max(0, page.mapFromItem(proxiesSheet.background, 0, 0).y + 24)) : page.height
        Item {
            width: page.width
            height: page.height
            // ---- the world map behind everything, over a quiet backdrop
            Rectangle {
                anchors.fill: parent
                gradient: Gradient {
                    GradientStop { position: 0; color: Theme.surfaceContainerLow }
                    GradientStop { position: 1; color: Theme.surfaceContainerHighest }
                }
            }
            Item {
                id: mapSlot
                objectName: "mapSlot"
                anchors.fill: parent
                activeFocusOnTab: false
                WorldMap {
                    id: worldMap
                    objectName: "worldMap"
                    anchors.fill: parent
                    // Its tiles reach past its edges; the side rail stays clear.
                    clip: true
                    markers: page.model ? page.model.mapMarkers : []
                    // The node in use shows between the pills and the card.
                    topInset: topBar.y + topBar.height
                    bottomInset: height - card.y
                    darkMode: Theme.dark
                    backgroundColor: Theme.dark ? Theme.surface : Theme.surfaceContainerLow
                    // The map itself moves the camera to a new selection.
                }
            }

            // ---- legibility band behind the card
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 520
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: Theme.alpha(Theme.surface, 191) }
                }
            }

            // ---- floating card
            Rectangle {
                id: card
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                width: Math.min(parent.width - 24, 520)
                height: cardColumn.implicitHeight + 32
                radius: 24
                color: Theme.alpha(Theme.surfaceContainerLow, 240)
                border.color: Theme.alpha(Theme.outlineVariant, 160)
                ColumnLayout {
                    id: cardColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 4
                    UserSubscriptionCard {
                        Layout.fillWidth: true
                        Layout.bottomMargin: 6
                        visible: !Views.localOnly
                    }
                    ProxySelectorCard {
                        Layout.fillWidth: true
                        compact: page.compact
                        onOpenRequested: proxiesSheet.open()
                    }
                    ConnectSection { Layout.fillWidth: true }
                }
            }
        }
    }

    // ---- top overlay
    RowLayout {
        id: topBar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 12
        spacing: 4
        Pill {
            objectName: "coreStatusPill"
            QQC.ToolTip.visible: hovered
            QQC.ToolTip.text: Texts.coreStatus
            onClicked: if (page.model.coreStatus !== "connecting") restartDialog.open()
            content: Row {
                spacing: 6
                QQC.BusyIndicator {
                    visible: page.model.coreStatus === "connecting"
                    running: visible
                    width: 18; height: 18
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    visible: page.model.coreStatus !== "connecting"
                    text: page.model.coreStatus === "connected" ? "\u2713" : "\u21BB"
                    color: page.model.coreStatus === "connected" ? Theme.primary : Theme.error
                    font: Theme.style(14, Font.Bold)
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    visible: page.model.coreStatus !== "connected"
                    text: page.model.coreStatus === "connecting" ? Texts.connecting : Texts.disconnected
                    color: page.model.coreStatus === "connecting" ? Theme.textOnSurfaceVariant : Theme.error
                    font: Theme.labelMedium
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: "V" + page.model.version
                    color: Theme.textOnSurfaceVariant
                    font: Theme.labelMedium
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        Pill {
            objectName: "runTimePill"
            visible: page.model.running
            content: Text {
                objectName: "runTimeText"
                text: "\u23F1 " + page.model.runTimeText
                color: Theme.primary
                font: Theme.style(12, Font.Medium)
            }
        }
        Pill {
            visible: page.model.running && !page.compact
            content: Text {
                text: "\u2191 " + page.model.upText + "  \u2193 " + page.model.downText
                color: Theme.textOnSurfaceVariant
                font: Theme.labelMedium
            }
        }
        Item { Layout.fillWidth: true }
        Pill {
            objectName: "noticeButton"
            QQC.ToolTip.visible: hovered
            QQC.ToolTip.text: Texts.noticeCenter
            onClicked: Views.page("notices").open()
            content: CommonIcon { iconName: "info"; size: 18; color: Theme.primary }
        }
        Pill {
            objectName: "featureButton"
            QQC.ToolTip.visible: hovered
            QQC.ToolTip.text: Texts.feature
            onClicked: Sheets.showSheet(page, featureSheet)
            content: Text { text: "\u25A6"; font.pixelSize: 16; color: Theme.primary }
        }
    }

    ScrollingNoticeBar {
        anchors.top: parent.top
        anchors.topMargin: 56
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 24, 520)
        visible: !Views.localOnly && model.shown
    }

    ModalDialog {
        id: restartDialog
        objectName: "restartDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 360, 420)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.tip
        footer: DialogActions { dialog: restartDialog; cancel: true }
        Text {
            text: page.model.coreStatus === "connected" ? Texts.forceRestartCoreTip : Texts.restartCoreTip
            color: Theme.textOnSurface
            wrapMode: Text.Wrap
        }
        onAccepted: page.model.restartCore()
    }

    NoticeDialog { id: noticeDialog; onClosed: Views.popups.noticeClosed() }
    CheckinDialog { id: checkinDialog }
    Component { id: featureSheet; FeatureSheet {} }
    ProxiesSheet { id: proxiesSheet }
    Toast { id: alert; actionText: Texts.buyPlan; onAction: Views.home.toPage("plans") }
}
