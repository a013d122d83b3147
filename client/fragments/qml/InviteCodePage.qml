import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The invite page: account card with withdrawal and transfer, the invite
// statistics, and the codes and commission records in two tabs.
Rectangle {
    id: page
    objectName: "invitePage"
    // Made for this showing by its page slot.
    required property InviteModel model
    color: Theme.surface

    component Card: Rectangle {
        default property alias content: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 28
        radius: 16
        color: Theme.surfaceContainerLow
        border.color: Theme.outlineVariant
        ColumnLayout {
            id: inner
            x: 14; y: 14
            width: parent.width - 28
            spacing: 10
        }
    }
    component ValueBox: Rectangle {
        property string label
        property string value
        property color tint: Theme.primary
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 64
        radius: 12
        color: Theme.alpha(tint, 24)
        Column {
            anchors.centerIn: parent
            width: parent.width - 16
            spacing: 4
            // Half a narrow card: a long label takes a smaller size first.
            Text {
                width: parent.width; text: label; horizontalAlignment: Text.AlignHCenter
                font: Theme.bodySmall; color: Theme.textOnSurfaceVariant
                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 9; elide: Text.ElideRight
            }
            Text { width: parent.width; text: value; elide: Text.ElideRight; horizontalAlignment: Text.AlignHCenter; font: Theme.style(17, Font.Bold); color: tint }
        }
    }
    component SmallButton: QQC.Button {
        id: sb
        property bool filled: false
        property bool busy: false
        property string glyph
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 40
        background: Rectangle {
            radius: 10
            color: sb.filled ? (sb.enabled ? Theme.primary : Theme.alpha(Theme.textOnSurface, 30)) : "transparent"
            border.width: sb.filled ? 0 : 1
            border.color: sb.enabled ? Theme.primary : Theme.alpha(Theme.textOnSurface, 40)
        }
        contentItem: Row {
            spacing: 6
            anchors.centerIn: parent
            QQC.BusyIndicator { visible: sb.busy; running: visible; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
            Text { visible: !sb.busy; text: sb.glyph; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter; color: label.color }
            Text {
                id: label
                text: sb.text
                font: Theme.labelLarge
                anchors.verticalCenter: parent.verticalCenter
                color: sb.filled ? (sb.enabled ? Theme.textOnPrimary : Theme.alpha(Theme.textOnSurface, 110))
                                 : (sb.enabled ? Theme.primary : Theme.alpha(Theme.textOnSurface, 110))
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.inviteCodeManagement
            refreshing: page.model.loading || page.model.recordsLoading
            onBack: page.model.close()
            onRefresh: page.model.refresh()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || !page.model.hasData
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : ""
            text: isError ? page.model.errorText : Texts.noMessage
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.load()
        }
        Flickable {
            id: scroller
            objectName: "inviteScroller"
            visible: !page.model.loading && page.model.errorText === "" && page.model.hasData
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: body.implicitHeight + 36
            clip: true
            // Pulled down past the top: reload.
            onDragEnded: if (contentY < -64) page.model.refresh()
            ColumnLayout {
                id: body
                x: 12; y: 12
                width: scroller.width - 24
                spacing: 8
                // ---- account card
                Card {
                    objectName: "inviteAccountCard"
                    visible: page.model.hasUser
                    Text { text: Texts.accountInfo; font: Theme.titleSmall; color: Theme.textOnSurface }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        ValueBox { label: Texts.balance; value: page.model.balance }
                        ValueBox { objectName: "inviteCommission"; label: Texts.commissionBalance; value: page.model.commissionBalance; tint: Theme.secondary }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        SmallButton {
                            objectName: "transferButton"
                            glyph: "\u21C4"
                            text: Texts.transfer
                            busy: page.model.transferBusy
                            enabled: page.model.canMoveCommission && !page.model.transferBusy
                            onClicked: page.model.transfer()
                        }
                        SmallButton {
                            objectName: "withdrawButton"
                            filled: true
                            glyph: "\u21E9"
                            text: Texts.withdraw
                            busy: page.model.withdrawBusy
                            enabled: page.model.canMoveCommission && !page.model.withdrawBusy
                            onClicked: page.model.withdraw()
                        }
                    }
                }
                // ---- statistics
                Card {
                    objectName: "inviteStatCard"
                    Text { text: Texts.inviteStatistics; font: Theme.titleSmall; color: Theme.textOnSurface }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        rowSpacing: 10
                        columnSpacing: 10
                        ValueBox { label: "\u263A " + Texts.inviteCount; value: page.model.stats[0] }
                        ValueBox { label: "\u0025 " + Texts.commissionRate; value: page.model.stats[1]; tint: Theme.secondary }
                        ValueBox { label: "\u{1F4B0} " + Texts.totalCommission; value: page.model.stats[2]; tint: Theme.tertiary }
                        ValueBox { label: "\u23F3 " + Texts.pendingCommission; value: page.model.stats[3]; tint: Theme.error }
                    }
                }
                // ---- codes and records
                Card {
                    objectName: "inviteTabCard"
                    QQC.TabBar {
                        id: tabs
                        Layout.fillWidth: true
                        currentIndex: page.model.tab
                        onCurrentIndexChanged: page.model.tab = currentIndex
                        background: Item {}
                        InviteTab { objectName: "codesTab"; text: "\u2197 " + Texts.inviteCodeList }
                        InviteTab { objectName: "recordsTab"; text: "\u2630 " + Texts.commissionRecords }
                    }
                    StackLayout {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 380
                        currentIndex: page.model.tab
                        // codes
                        ColumnLayout {
                            spacing: 8
                            RowLayout {
                                Layout.fillWidth: true
                                Text {
                                    Layout.fillWidth: true
                                    text: Texts.inviteCodeList + " (" + page.model.codes.length + ")"
                                    // Beside the create button: a second line, then a smaller size.
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    fontSizeMode: Text.HorizontalFit
                                    minimumPixelSize: 10
                                    elide: Text.ElideRight
                                    font: Theme.titleSmall
                                    color: Theme.textOnSurface
                                }
                                QQC.Button {
                                    objectName: "createCodeButton"
                                    visible: page.model.canCreate
                                    enabled: !page.model.loading
                                    text: "+ " + Texts.createInviteCode
                                    font: Theme.labelMedium
                                    flat: true
                                    onClicked: page.model.createCode()
                                }
                            }
                            Text {
                                objectName: "noInviteCode"
                                visible: page.model.codes.length === 0
                                Layout.fillWidth: true
                                Layout.topMargin: 40
                                horizontalAlignment: Text.AlignHCenter
                                text: Texts.noInviteCode
                                font: Theme.bodyMedium
                                color: Theme.textOnSurfaceVariant
                            }
                            ListView {
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                clip: true
                                spacing: 8
                                model: page.model.codes
                                onDragEnded: if (contentY < -64) page.model.load()
                                delegate: Rectangle {
                                    id: item
                                    objectName: "inviteCodeItem"
                                    required property var modelData
                                    width: ListView.view.width
                                    height: 60
                                    radius: 12
                                    color: Theme.surfaceContainerHighest
                                    MouseArea { anchors.fill: parent; onClicked: page.model.copyCode(item.modelData.code) }
                                    RowLayout {
                                        anchors.fill: parent
                                        anchors.leftMargin: 12
                                        anchors.rightMargin: 4
                                        Text { text: "\u2197"; font.pixelSize: 16; color: Theme.primary }
                                        Column {
                                            Layout.fillWidth: true
                                            spacing: 2
                                            Text { width: parent.width; text: item.modelData.code; elide: Text.ElideRight; font.family: "monospace"; font.pixelSize: 15; font.bold: true; color: Theme.textOnSurface }
                                            Text { text: "\u{1F552} " + item.modelData.createdAt; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                                        }
                                        IconButton { objectName: "qrButton"; text: "\u25A6"; font.pixelSize: 18; onClicked: page.model.showQr(item.modelData.code) }
                                        IconButton { objectName: "copyButton"; text: "\u2398"; font.pixelSize: 18; onClicked: page.model.copyCode(item.modelData.code) }
                                    }
                                }
                            }
                        }
                        // records
                        Item {
                            QQC.BusyIndicator { anchors.centerIn: parent; visible: page.model.recordsLoading; running: visible }
                            ColumnLayout {
                                visible: !page.model.recordsLoading && page.model.recordsError !== ""
                                anchors.centerIn: parent
                                width: parent.width - 24
                                spacing: 10
                                Text { Layout.fillWidth: true; text: page.model.recordsError; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter; color: Theme.error; font: Theme.bodyMedium }
                                QQC.Button { Layout.alignment: Qt.AlignHCenter; text: "\u21BB " + Texts.retry; onClicked: page.model.loadRecords() }
                            }
                            Text {
                                objectName: "noCommissionRecords"
                                visible: !page.model.recordsLoading && page.model.recordsError === "" && page.model.records.length === 0
                                anchors.centerIn: parent
                                text: Texts.noCommissionRecords
                                font: Theme.bodyMedium
                                color: Theme.textOnSurfaceVariant
                            }
                            ColumnLayout {
                                visible: !page.model.recordsLoading && page.model.recordsError === "" && page.model.records.length > 0
                                anchors.fill: parent
                                spacing: 8
                                Text { text: Texts.commissionRecords + " (" + page.model.records.length + ")"; font: Theme.titleSmall; color: Theme.textOnSurface }
                                ListView {
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true
                                    clip: true
                                    spacing: 8
                                    model: page.model.records
                                    onDragEnded: if (contentY < -64) page.model.loadRecords()
                                    delegate: Rectangle {
                                        id: rec
                                        objectName: "commissionRecordItem"
                                        required property var modelData
                                        width: ListView.view.width
                                        height: recCol.implicitHeight + 20
                                        radius: 12
                                        color: Theme.surfaceContainerHighest
                                        ColumnLayout {
                                            id: recCol
                                            x: 10; y: 10
                                            width: parent.width - 20
                                            spacing: 6
                                            Text { text: "\u{1F552} " + rec.modelData.createdAt; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                                            RowLayout {
                                                Layout.fillWidth: true
                                                spacing: 8
                                                ValueBox { implicitHeight: 52; label: Texts.orderAmount; value: rec.modelData.orderAmount }
                                                ValueBox { implicitHeight: 52; label: Texts.commissionAmount; value: rec.modelData.getAmount; tint: Theme.secondary }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    InviteDialogs { anchors.fill: parent; model: page.model }
    // A narrow card leaves each tab half of it: the label takes a second
    // line, then a smaller size, rather than being cut.
    component InviteTab: QQC.TabButton {
        id: tab
        contentItem: Text {
            text: tab.text
            font: tab.font
            color: tab.checked ? Theme.primary : Theme.textOnSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 10
            elide: Text.ElideRight
        }
    }
}
