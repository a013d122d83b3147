import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Sign-in with e-mail and password. The wide layout puts a picture pane
// beside the form; the narrow one a card over a gradient.
Rectangle {
    id: page
    readonly property var model: Views.login
    readonly property bool wide: width > 600
    color: Theme.surface

    Component.onCompleted: model.start()
    Connections {
        target: page.model
        function onNavigateHome() { gate().go("/home") }
        function onCustomerServiceMessage(text) { if (gate()) gate().notify(text) }
        function onSecurityCheckRequested(siteKey) { turnstile.open() }
    }
    TurnstileDialog {
        id: turnstile
        check: page.model.securityCheck
        onCancelled: page.model.cancelSecurityCheck()
    }
    function gate() {
        var p = page.parent
        while (p && p.objectName !== "startGate") p = p.parent
        return p
    }

    // ---- narrow background
    Rectangle {
        anchors.fill: parent
        visible: !page.wide
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Theme.dark ? Theme.surface : Theme.primary }
            GradientStop { position: 1; color: Theme.dark ? Theme.surfaceContainer : Qt.lighter(Theme.primary, 1.5) }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        // ---- wide: picture pane
        Rectangle {
            visible: page.wide
            Layout.fillHeight: true
            Layout.preferredWidth: page.width * 0.4
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.darker(Theme.primary, Theme.dark ? 2.2 : 1.3) }
                GradientStop { position: 1; color: Qt.darker(Theme.tertiary, Theme.dark ? 2.6 : 1.6) }
            }
            Column {
                anchors.centerIn: parent
                spacing: 16
                Rectangle {
                    width: 88; height: 88; radius: 44
                    color: Qt.rgba(1, 1, 1, 0.18)
                    anchors.horizontalCenter: parent.horizontalCenter
                    Text { anchors.centerIn: parent; text: "\u26E8"; font.pixelSize: 44; color: "white" }
                }
                Text {
                    text: "Talvane加速器"
                    color: "white"
                    font.pixelSize: 28
                    font.weight: Font.Bold
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }
        // ---- form pane
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Rectangle { anchors.fill: parent; color: Theme.surface; visible: page.wide }
            QQC.ScrollView {
                id: scroll
                anchors.fill: parent
                contentWidth: availableWidth
                contentHeight: Math.max(page.height, column.implicitHeight + 120)
                Item {
                    width: scroll.availableWidth
                    height: scroll.contentHeight
                    ColumnLayout {
                        id: column
                        anchors.centerIn: parent
                        width: page.wide ? Math.min(420, parent.width - 48) : Math.min(400, page.width * 0.9)
                        spacing: 16
                        Text {
                            visible: !page.wide
                            // Laid out only when shown: the bold CJK face stays unloaded otherwise.
                            text: page.wide ? "" : "Talvane加速器"
                            color: Theme.dark ? Theme.textOnSurface : "white"
                            font.pixelSize: 26
                            font.weight: Font.Bold
                            Layout.alignment: Qt.AlignHCenter
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: form.implicitHeight + (page.wide ? 0 : 48)
                            radius: page.wide ? 0 : 20
                            color: page.wide ? "transparent" : Theme.surfaceContainerLow
                            LoginForm {
                                id: form
                                model: page.model
                                wide: page.wide
                                onNavigate: (route) => { if (page.gate()) page.gate().go(route) }
                                anchors.fill: parent
                                anchors.margins: page.wide ? 0 : 24
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- pickers and customer service, top left
    Rectangle {
        x: 12; y: 12
        radius: 20
        height: 40
        width: pickers.implicitWidth + 8
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, 0.7)
        Row {
            id: pickers
            anchors.centerIn: parent
            LanguagePicker {}
            ThemePicker {}
            IconButton {
                objectName: "customerServiceButton"
                visible: page.model.customerServiceVisible
                // No symbol while hidden, so that its face stays unloaded.
                text: page.model.customerServiceVisible ? "\u260E" : ""
                QQC.ToolTip.visible: hovered
                QQC.ToolTip.text: Texts.onlineCustomerService
                onClicked: page.model.openCustomerService()
            }
        }
    }

    // ---- configuration status, top right
    Row {
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 8
        visible: page.model.configLoading || page.model.configFailed
        QQC.BusyIndicator {
            visible: page.model.configLoading && !page.model.configFailed
            width: 28; height: 28
            running: visible
        }
        Rectangle {
            id: countdownChip
            visible: page.model.autoRetrying && page.model.countdown > 0
            radius: 14
            height: 28
            width: chip.implicitWidth + 20
            color: Theme.surfaceContainerHigh
            anchors.verticalCenter: parent.verticalCenter
            Text {
                id: chip
                objectName: "retryCountdown"
                anchors.centerIn: parent
                // Empty while hidden, so that the CJK face loads only when the chip shows.
                text: countdownChip.visible
                      ? page.model.countdown + "秒后重试 (" + page.model.retryCount + "/" + page.model.retryLimit + ")" : ""
                color: Theme.textOnSurface
                font: Theme.labelMedium
            }
        }
        QQC.RoundButton {
            objectName: "retryButton"
            visible: page.model.configFailed
            enabled: !page.model.configLoading
            // No symbol while hidden, so that its face stays unloaded.
            text: !visible ? "" : page.model.configLoading ? "…" : "\u21BB"
            flat: true
            QQC.ToolTip.visible: hovered
            QQC.ToolTip.text: page.model.autoRetrying ? Texts.cancelAutoRetryAndRetryNow : Texts.tryAgainGetConfig
            onClicked: page.model.retryConfig()
        }
    }
}
