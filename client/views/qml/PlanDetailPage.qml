import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// One plan with every way to buy it: the price cards, the plan's notice,
// the coupon, the payment summary and the Buy now bar.
Rectangle {
    id: page
    objectName: "planDetailPage"
    // Made for this showing by its page slot.
    required property PlanDetailModel model
    readonly property bool wide: width > 600
    readonly property int columns: wide ? 3 : 2
    color: Theme.surface

    function toneColor(tone) {
        switch (tone) {
        case "error": return Theme.error
        case "primary": return Theme.primary
        case "faded": return Theme.alpha(Theme.textOnSurface, 110)
        default: return Theme.textOnSurface
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.planDetail
            refreshing: page.model.refreshing
            onBack: page.model.close()
            onRefresh: page.model.refresh()
        }
        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: body.implicitHeight + 32
            clip: true
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            ColumnLayout {
                id: body
                y: 16
                width: Math.min(scroller.width - 32, 860)
                x: (scroller.width - width) / 2
                spacing: 12
                // ---- header
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: header.implicitHeight + 28
                    radius: 16
                    color: Theme.primaryContainer
                    ColumnLayout {
                        id: header
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 16
                        spacing: 6
                        Text {
                            objectName: "planName"
                            Layout.fillWidth: true
                            text: page.model.name
                            font: Theme.style(20, Font.Bold)
                            color: Theme.textOnPrimaryContainer
                            wrapMode: Text.Wrap
                        }
                        // Traffic | Device: count, each label set apart from its value.
                        Flow {
                            objectName: "planInfo"
                            Layout.fillWidth: true
                            spacing: 4
                            component InfoText: Text {
                                font: Theme.bodyMedium
                                color: Theme.alpha(Theme.textOnPrimaryContainer, 200)
                            }
                            InfoText { text: page.model.infoTraffic }
                            InfoText { text: " | " }
                            InfoText { objectName: "planDeviceLabel"; text: Texts.device + ":" }
                            InfoText { objectName: "planDeviceCount"; text: page.model.infoDevices }
                        }
                    }
                }
                // ---- price cards
                Text { text: Texts.selectPricePeriod; font: Theme.titleSmall; color: Theme.textOnSurface }
                // A plain positioner: its cards are made anew whenever the
                // options change.
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: page.model.options
                        delegate: Rectangle {
                            id: card
                            objectName: "priceCard"
                            required property var modelData
                            required property int index
                            readonly property bool selected: modelData.selected
                            width: Math.floor((body.width - (page.columns - 1) * 6) / page.columns)
                            height: page.model.hasTierBadge ? (page.wide ? 88 : 82) : (page.wide ? 75 : 70)
                            radius: 12
                            color: selected ? Theme.primaryContainer
                                 : modelData.reset ? Theme.alpha(Theme.secondary, 28) : Theme.surfaceContainerLow
                            border.color: selected ? Theme.primary : Theme.outlineVariant
                            border.width: selected ? 2 : 1
                            readonly property color ink: selected ? Theme.textOnPrimaryContainer : Theme.textOnSurface
                            ColumnLayout {
                                anchors.fill: parent
                                anchors.margins: 10
                                spacing: 2
                                RowLayout {
                                    Layout.fillWidth: true
                                    Text {
                                        Layout.fillWidth: true
                                        text: card.modelData.period
                                        elide: Text.ElideRight
                                        font: Theme.labelLarge
                                        color: card.ink
                                    }
                                    Text {
                                        visible: card.selected || (card.modelData.reset && !card.modelData.waiting)
                                        text: card.selected ? "\u2714" : "\u21BB"
                                        color: card.selected ? card.ink : Theme.secondary
                                        font.pixelSize: 14
                                    }
                                    QQC.BusyIndicator {
                                        visible: !card.selected && card.modelData.waiting
                                        running: visible
                                        implicitWidth: 16; implicitHeight: 16
                                    }
                                }
                                Rectangle {
                                    visible: card.modelData.badge !== ""
                                    implicitWidth: badgeText.implicitWidth + 10
                                    implicitHeight: 18
                                    radius: 9
                                    color: Theme.error
                                    Text { id: badgeText; anchors.centerIn: parent; text: card.modelData.badge; font: Theme.labelSmall; color: Theme.textOnError }
                                }
                                Text {
                                    visible: card.modelData.subtitle !== ""
                                    text: card.modelData.subtitle
                                    font: Theme.labelSmall
                                    color: Theme.secondary
                                }
                                Item { Layout.fillHeight: true }
                                RowLayout {
                                    spacing: 6
                                    QQC.BusyIndicator {
                                        visible: card.modelData.preLoading
                                        running: visible
                                        implicitWidth: 18; implicitHeight: 18
                                    }
                                    Text {
                                        objectName: "priceText"
                                        visible: !card.modelData.preLoading
                                        text: card.modelData.price
                                        font: Theme.style(16, Font.Bold)
                                        color: card.ink
                                    }
                                    Text {
                                        visible: !card.modelData.preLoading && card.modelData.strike !== ""
                                        text: card.modelData.strike
                                        font.strikeout: true
                                        font.pixelSize: 12
                                        color: card.modelData.strikeTone === "error" ? Theme.error : Theme.alpha(card.ink, 130)
                                    }
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                enabled: !card.modelData.waiting
                                onClicked: page.model.select(card.index)
                            }
                        }
                    }
                }
                // ---- notice
                Rectangle {
                    visible: page.model.notice !== ""
                    Layout.fillWidth: true
                    implicitHeight: noticeText.implicitHeight + 20
                    radius: 12
                    readonly property color tint: page.model.noticeIsReset ? Theme.secondary : Theme.primary
                    color: Theme.alpha(tint, 24)
                    border.color: Theme.alpha(tint, 80)
                    Text {
                        id: noticeText
                        anchors.fill: parent
                        anchors.margins: 10
                        text: "\u24D8  " + page.model.notice
                        wrapMode: Text.Wrap
                        font: Theme.bodySmall
                        color: parent.tint
                    }
                }
                // ---- coupon
                Text { text: Texts.useCoupon; font: Theme.titleSmall; color: Theme.textOnSurface }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    QQC.TextField {
                        id: couponField
                        objectName: "couponField"
                        Layout.fillWidth: true
                        placeholderText: Texts.couponCodeInput
                        leftPadding: 12
                        verticalAlignment: TextInput.AlignVCenter
                        text: page.model.couponText
                        color: Theme.textOnSurface
                        placeholderTextColor: Theme.textOnSurfaceVariant
                        onTextEdited: page.model.couponText = text
                        background: Rectangle {
                            radius: 10
                            color: Theme.surfaceContainerHighest
                            border.color: couponField.activeFocus ? Theme.primary : Theme.outlineVariant
                        }
                    }
                    FilledButton {
                        objectName: "checkCouponButton"
                        text: Texts.check
                        busy: page.model.checkingCoupon
                        enabled: !page.model.checkingCoupon
                        onClicked: page.model.checkCoupon()
                    }
                }
                Text {
                    visible: page.model.couponError !== ""
                    text: page.model.couponError
                    font: Theme.bodySmall
                    color: Theme.error
                }
                Rectangle {
                    visible: page.model.couponName !== "" || page.model.couponDescription !== ""
                    Layout.fillWidth: true
                    implicitHeight: 44
                    radius: 10
                    color: Theme.alpha(Theme.error, 20)
                    RowLayout {
                        anchors.fill: parent
                        anchors.margins: 10
                        Text { text: "\u{1F3F7}"; font.pixelSize: 16 }
                        Text { Layout.fillWidth: true; text: page.model.couponName; font: Theme.labelLarge; color: Theme.textOnSurface; elide: Text.ElideRight }
                        Text { text: page.model.couponDescription; font: Theme.labelLarge; color: Theme.error }
                    }
                }
                // ---- summary
                Rectangle {
                    objectName: "paymentSummary"
                    visible: page.model.summary.length > 0
                    Layout.fillWidth: true
                    implicitHeight: summary.implicitHeight + 24
                    radius: 16
                    color: Theme.surfaceContainerLow
                    border.color: Theme.outlineVariant
                    // Positioners, not layouts: the rows are made anew on
                    // every change.
                    Column {
                        id: summary
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 14
                        spacing: 8
                        Repeater {
                            model: page.model.summary
                            delegate: Column {
                                required property var modelData
                                width: summary.width
                                spacing: 8
                                Rectangle { visible: modelData.total; width: parent.width; height: 1; color: Theme.outlineVariant }
                                Item {
                                    width: parent.width
                                    height: Math.max(label.implicitHeight, value.implicitHeight)
                                    Text {
                                        id: label
                                        anchors.left: parent.left
                                        anchors.right: value.left
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.label
                                        elide: Text.ElideRight
                                        font: modelData.title ? Theme.titleSmall : Theme.bodyMedium
                                        color: modelData.title ? Theme.textOnSurface : Theme.textOnSurfaceVariant
                                    }
                                    Text {
                                        id: value
                                        anchors.right: parent.right
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.value
                                        font.pixelSize: modelData.total ? 20 : 14
                                        font.bold: modelData.bold
                                        font.strikeout: modelData.strike
                                        color: page.toneColor(modelData.tone)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        // ---- buy bar
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 74
            color: Theme.surfaceContainer
            FilledButton {
                objectName: "buyNowButton"
                anchors.fill: parent
                anchors.margins: 12
                text: Texts.buyNow
                busy: page.model.buying
                enabled: page.model.selected >= 0 && !page.model.buying
                onClicked: page.model.buyNow()
            }
        }
    }
}
