import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The account page: the user and plan card, then the logout card.
Rectangle {
    id: page
    objectName: "accountPage"
    property string page
    readonly property var model: Views.account
    readonly property color toneColor: model.tone === "error" ? Theme.error
                                     : model.tone === "orange" ? "#E65100" : Theme.primary
    readonly property color band: model.warning ? Theme.error : Theme.primary
    readonly property color bandText: model.warning ? Theme.textOnError : Theme.textOnPrimary
    color: Theme.surface

    Component.onCompleted: { model.mobile = width <= 600; model.start() }
    onWidthChanged: model.mobile = width <= 600
    Component.onDestruction: model.stop()

    // A paid top-up changes the balance at once.
    Connections { target: (Views.page("recharge").model as RechargeModel); function onPaid() { page.model.refresh() } }
    Connections { target: Views.giftCard; function onSnack(text, error) { toast.show(text, false, error ? "error" : "") } }
    Connections {
        target: page.model
        function onToPlans() { Views.home.toPage("plans") }
        function onLoadingDialog(shown) { if (shown) loadingDialog.open(); else loadingDialog.close() }
        function onSnack(text, error) { toast.show(text, false, error ? "error" : "") }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        PageBar {
            Layout.fillWidth: true
            title: Texts.my
            // A refresh over a shown page keeps the page: the bar says it runs.
            refreshing: page.model.loading && page.model.hasData
            onRefresh: page.model.refresh()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !page.model.hasData
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "\u2601" : ""
            text: isError ? page.model.errorText : Texts.noMessage
            buttonText: isError ? Texts.retry : ""
            secondButtonText: isError ? Texts.logout : ""
            onPressed: page.model.refresh()
            onSecondPressed: page.model.signOut()
        }
        Flickable {
            visible: page.model.hasData
            Layout.fillWidth: true
            Layout.fillHeight: true
            id: flick
            contentHeight: body.implicitHeight
            clip: true
            QQC.ScrollBar.vertical: QQC.ScrollBar { id: accountScroll; objectName: "accountScroll" }
            // Room for the scroll bar beside the cards when they overflow:
            // drawn over them it would cover the rows' chevrons.
            readonly property real barRoom: contentHeight > height ? accountScroll.width + 4 : 0
            ColumnLayout {
                id: body
                width: Math.min(parent.width - flick.barRoom, 720)
                x: (parent.width - flick.barRoom - width) / 2
                spacing: 6
                // ---- user and plan card
                Rectangle {
                    objectName: "userPlanCard"
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight
                    radius: 18
                    color: Theme.surfaceContainerLow
                    border.color: Theme.outlineVariant
                    ColumnLayout {
                        id: cardColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 0
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: header.implicitHeight + 28
                            radius: 18
                            // Square lower corners under the rounded top.
                            Rectangle {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                height: parent.radius
                                gradient: Gradient {
                                    orientation: Gradient.Horizontal
                                    GradientStop { position: 0; color: page.band }
                                    GradientStop { position: 1; color: Qt.lighter(page.band, 1.3) }
                                }
                            }
                            gradient: Gradient {
                                orientation: Gradient.Horizontal
                                GradientStop { position: 0; color: page.band }
                                GradientStop { position: 1; color: Qt.lighter(page.band, 1.3) }
                            }
                            RowLayout {
                                id: header
                                anchors.fill: parent
                                anchors.margins: 14
                                spacing: 12
                                Rectangle {
                                    implicitWidth: 48; implicitHeight: 48; radius: 24
                                    color: Theme.alpha(page.bandText, 64)
                                    Text { anchors.centerIn: parent; text: page.model.avatar; color: page.bandText; font: Theme.style(20, Font.Bold) }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 6
                                    RowLayout {
                                        Layout.fillWidth: true
                                        Text {
                                            objectName: "accountEmail"
                                            Layout.fillWidth: true
                                            text: page.model.email
                                            // A long address breaks anywhere onto a second line.
                                            wrapMode: Text.WrapAnywhere
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                            color: page.bandText
                                            font: Theme.titleMedium
                                        }
                                        Text {
                                            text: page.model.emailVisible ? "\u{1F441}" : "\u2298"
                                            color: page.bandText
                                            font.pixelSize: 16
                                            MouseArea { anchors.fill: parent; onClicked: page.model.emailVisible = !page.model.emailVisible }
                                        }
                                    }
                                    Rectangle {
                                        objectName: "planChip"
                                        radius: 10
                                        implicitHeight: 22
                                        implicitWidth: planChip.implicitWidth + 16
                                        Layout.maximumWidth: header.width / 2
                                        color: Theme.alpha(page.bandText, 50)
                                        Text { id: planChip; anchors.centerIn: parent; width: Math.min(implicitWidth, parent.width - 12); elide: Text.ElideRight
                                               text: "\u2714 " + page.model.planName; color: page.bandText; font: Theme.labelMedium }
                                    }
                                }
                                ColumnLayout {
                                    spacing: 4
                                    Text { Layout.alignment: Qt.AlignRight; text: Texts.expirationTime; color: Theme.alpha(page.bandText, 215); font: Theme.labelSmall }
                                    Rectangle {
                                        Layout.alignment: Qt.AlignRight
                                        radius: 10
                                        implicitHeight: 22
                                        implicitWidth: expiryText.implicitWidth + 16
                                        color: Theme.alpha(page.bandText, 50)
                                        Text { id: expiryText; objectName: "expiryChip"; anchors.centerIn: parent; text: page.model.expiry; color: page.bandText; font: Theme.labelMedium }
                                    }
                                }
                            }
                        }
                        // ---- wallet
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.margins: 14
                            spacing: 10
                            Rectangle {
                                implicitWidth: 36; implicitHeight: 36; radius: 18
                                color: Theme.secondaryContainer
                                Text { anchors.centerIn: parent; text: "\u00A4"; font: Theme.style(20, Font.Bold); color: Theme.textOnSecondaryContainer }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Text { text: Texts.balance; font: Theme.labelMedium; color: Theme.textOnSurfaceVariant }
                                Text { objectName: "balanceText"; text: page.model.balance; font: Theme.style(18, Font.Bold); color: Theme.textOnSurface }
                            }
                            QQC.Button {
                                objectName: "rechargeButton"
                                text: "\u2795 " + Texts.balanceRecharge
                                flat: true
                                onClicked: Views.page("recharge").open()
                            }
                        }
                        // ---- usage
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.leftMargin: 14
                            Layout.rightMargin: 14
                            implicitHeight: usage.implicitHeight + 24
                            radius: 12
                            color: Theme.surfaceContainer
                            ColumnLayout {
                                id: usage
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                anchors.margins: 12
                                spacing: 8
                                RowLayout {
                                    Layout.fillWidth: true
                                    Text { text: "\u25D4 " + Texts.alreadyTraffic; font: Theme.labelLarge; color: Theme.textOnSurface }
                                    Item { Layout.fillWidth: true }
                                    Text { objectName: "usageText"; text: page.model.usage; font: Theme.labelLarge; color: page.toneColor }
                                }
                                Rectangle {
                                    Layout.fillWidth: true
                                    height: 13; radius: 6.5
                                    color: Theme.alpha(page.toneColor, 40)
                                    Rectangle {
                                        width: parent.width * page.model.ratio
                                        height: parent.height; radius: 6.5
                                        color: page.toneColor
                                    }
                                    Text {
                                        anchors.right: parent.right
                                        anchors.rightMargin: 4
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: page.model.percent
                                        font: Theme.style(10, Font.Bold)
                                        color: page.model.percentOnBar ? "white" : page.toneColor
                                        style: page.model.percentOnBar ? Text.Raised : Text.Normal
                                        styleColor: Qt.rgba(0, 0, 0, 0.35)
                                    }
                                }
                                Rectangle { visible: page.model.devicesRow; Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
                                RowLayout {
                                    visible: page.model.devicesRow
                                    Layout.fillWidth: true
                                    Text { text: "\u{1F4BB} " + Texts.Onlinedevices; font: Theme.labelLarge; color: Theme.textOnSurface }
                                    Item { Layout.fillWidth: true }
                                    Text { text: page.model.devices; font: Theme.labelLarge; color: Theme.textOnSurface }
                                }
                                Text {
                                    visible: page.model.resetLine !== ""
                                    text: "\u23F2 " + page.model.resetLine
                                    font: Theme.bodySmall
                                    color: Theme.textOnSurfaceVariant
                                }
                            }
                        }
                        // ---- plan button
                        QQC.Button {
                            id: planButton
                            objectName: "planButton"
                            visible: page.model.planButton
                            Layout.fillWidth: true
                            Layout.margins: 14
                            Layout.preferredHeight: 46
                            text: (page.model.planButtonIcon === "cart" ? "\u{1F6D2} " : page.model.planButtonIcon === "refresh" ? "\u21BB " : "\u27F3 ")
                                  + page.model.planButtonText
                            scale: pressed ? 0.95 : 1.0
                            Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                            background: Rectangle {
                                radius: 12
                                color: page.model.planButtonWarning ? Theme.errorContainer : Theme.primaryContainer
                            }
                            contentItem: Text {
                                text: planButton.text
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font: Theme.labelLarge
                                color: page.model.planButtonWarning ? Theme.textOnErrorContainer : Theme.textOnPrimaryContainer
                            }
                            onClicked: page.model.tapPlanButton()
                        }
                        Item { Layout.preferredHeight: page.model.planButton ? 0 : 14 }
                    }
                }
                // ---- help and support card
                Rectangle {
                    objectName: "supportCard"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    implicitHeight: support.implicitHeight + 8
                    radius: 18
                    color: Theme.surfaceContainerLow
                    border.color: Theme.outlineVariant
                    Column {
                        id: support
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.topMargin: 4
                        Text {
                            x: 16
                            height: 40
                            verticalAlignment: Text.AlignVCenter
                            text: Texts.helpAndSupport
                            font: Theme.titleSmall
                            color: Theme.textOnSurface
                        }
                        Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
                        Repeater {
                            model: page.model.supportRows
                            delegate: Item {
                                id: row
                                objectName: "supportRow"
                                required property var modelData
                                required property int index
                                width: support.width
                                height: 48
                                opacity: modelData.enabled ? 1 : 0.45
                                Rectangle { visible: row.index > 0; x: 52; width: parent.width - 68; height: 1; color: Theme.outlineVariant }
                                Text {
                                    id: glyph
                                    x: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 24
                                    horizontalAlignment: Text.AlignHCenter
                                    text: ({ orders: "\u{1F9FE}", trafficDetail: "\u25D4", myTickets: "\u{1F6DF}", onlineCustomerService: "\u{1F3A7}",
                                             officialWebsite: "\u{1F310}", joinGroup: "\u2708", inviteCodeManagement: "\u{1F465}",
                                             knowledgeCenter: "\u{1F4D6}", changePassword: "\u{1F512}", tools: "\u2699" })[row.modelData.key] || "\u2022"
                                    font.pixelSize: 16
                                    color: Theme.textOnSurface
                                    Rectangle {
                                        visible: row.modelData.dot
                                        anchors.right: parent.right
                                        anchors.top: parent.top
                                        width: 8; height: 8; radius: 4
                                        color: Theme.error
                                    }
                                }
                                Text {
                                    id: rowTitle
                                    objectName: "supportRowTitle"
                                    anchors.left: glyph.right
                                    anchors.leftMargin: 12
                                    anchors.right: tail.left
                                    anchors.rightMargin: row.modelData.key === "tools" ? settingsWord.implicitWidth + 6 : 0
                                    anchors.verticalCenter: parent.verticalCenter
                                    // The tools row's two words, set apart by the layout.
                                    text: row.modelData.key === "tools" ? Texts.tools : Texts.text(row.modelData.key)
                                    // Long names (and narrow windows) take a second line, then
                                    // a smaller face, before anything is cut.
                                    height: parent.height - 4
                                    verticalAlignment: Text.AlignVCenter
                                    wrapMode: Text.WordWrap
                                    fontSizeMode: Text.Fit
                                    minimumPixelSize: 10
                                    font: Theme.bodyLarge
                                    color: Theme.textOnSurface
                                }
                                Text {
                                    id: settingsWord
                                    visible: row.modelData.key === "tools"
                                    x: rowTitle.x + Math.min(rowTitle.contentWidth, rowTitle.width) + 6
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: Texts.settings
                                    font: rowTitle.font
                                    color: Theme.textOnSurface
                                }
                                Row {
                                    id: tail
                                    anchors.right: parent.right
                                    anchors.rightMargin: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 8
                                    Rectangle {
                                        visible: row.modelData.badge !== ""
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: Math.max(20, badgeText.implicitWidth + 10); height: 20; radius: 10
                                        color: Theme.error
                                        Text { id: badgeText; anchors.centerIn: parent; text: row.modelData.badge; color: "white"; font: Theme.style(11, Font.Bold) }
                                    }
                                    Text {
                                        visible: row.modelData.trailingAmount !== ""
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: Texts.commissionBalance
                                        font: Theme.bodySmall
                                        color: Theme.textOnSurfaceVariant
                                    }
                                    Text {
                                        visible: row.modelData.trailingAmount !== ""
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: row.modelData.trailingAmount
                                        font: Theme.style(12, Font.Bold)
                                        color: Theme.textOnSurface
                                    }
                                    Text {
                                        visible: row.modelData.trailing !== "" && row.modelData.trailingAmount === ""
                                        anchors.verticalCenter: parent.verticalCenter
                                        // At most 40 % of the row, on two lines when need be.
                                        width: Math.min(implicitWidth, row.width * 0.4)
                                        wrapMode: Text.Wrap
                                        maximumLineCount: 2
                                        horizontalAlignment: Text.AlignRight
                                        text: row.modelData.trailing
                                        font: Theme.bodySmall
                                        color: Theme.textOnSurfaceVariant
                                    }
                                    Text { anchors.verticalCenter: parent.verticalCenter; text: "\u203A"; font.pixelSize: 20; color: Theme.textOnSurfaceVariant }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    enabled: row.modelData.enabled
                                    onClicked: row.modelData.key === "tools" ? Views.tools.openHub() : page.model.openSupport(row.modelData.key)
                                }
                            }
                        }
                    }
                }
                // ---- gift-card card
                Loader {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    active: Views.giftCard.available
                    visible: active
                    sourceComponent: ProfileGiftCardRedeem {}
                }
                // ---- logout card
                Rectangle {
                    objectName: "logoutCard"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    height: 52
                    radius: 14
                    color: Theme.alpha(Theme.error, 24)
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        Text { text: "\u21E5"; color: Theme.error; font.pixelSize: 18 }
                        Text { Layout.fillWidth: true; text: Texts.logout; color: Theme.error; font: Theme.labelLarge }
                        Text { text: "\u203A"; color: Theme.error; font.pixelSize: 20 }
                    }
                    MouseArea { anchors.fill: parent; onClicked: logoutDialog.open() }
                }
            }
        }
    }

    ModalDialog {
        id: logoutDialog
        objectName: "logoutDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        header: DialogTitle { text: logoutDialog.title }
        title: Texts.logout
        Text { text: Texts.logoutConfirm; color: Theme.textOnSurface; wrapMode: Text.Wrap }
        footer: QQC.DialogButtonBox {
            QQC.Button { text: Texts.cancel; flat: true; onClicked: logoutDialog.close() }
            FilledButton {
                objectName: "confirmLogout"
                text: Texts.confirmLogout
                danger: true
                onClicked: { logoutDialog.close(); page.model.logout() }
            }
        }
    }
    ModalPopup {
        id: loadingDialog
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        closePolicy: QQC.Popup.NoAutoClose
        contentItem: ColumnLayout {
            spacing: 12
            QQC.BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: loadingDialog.visible }
            Text { text: Texts.gettingPlanInfo; color: Theme.textOnSurface; font: Theme.bodyMedium }
        }
    }
    Toast { id: toast; objectName: "accountToast" }
}
