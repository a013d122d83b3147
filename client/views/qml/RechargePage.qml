import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Balance top-up: the balance, the amount, the methods that can fill the
// balance, and the submit bar.
Rectangle {
    id: page
    objectName: "rechargePage"
    // Made for this showing by its page slot.
    required property RechargeModel model
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.balanceRecharge
            showRefresh: false
            onBack: page.model.close()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== ""
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : ""
            text: page.model.errorText
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.load()
        }
        Flickable {
            id: scroller
            visible: !page.model.loading && page.model.errorText === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: body.implicitHeight + 32
            clip: true
            ColumnLayout {
                id: body
                y: 16
                width: Math.min(scroller.width - 32, 560)
                x: (scroller.width - width) / 2
                spacing: 14
                // ---- balance
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: hero.implicitHeight + 32
                    radius: 18
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: Theme.primary }
                        GradientStop { position: 1; color: Theme.dark ? Qt.darker(Theme.primary, 1.25) : Qt.lighter(Theme.primary, 1.3) }
                    }
                    ColumnLayout {
                        id: hero
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 16
                        spacing: 4
                        Text { text: "\u{1F45B}  " + Texts.balance; font: Theme.labelLarge; color: Theme.alpha(Theme.textOnPrimary, 220) }
                        Text { objectName: "rechargeBalance"; text: page.model.balance; font: Theme.style(28, Font.Bold); color: Theme.textOnPrimary }
                        Text { Layout.fillWidth: true; text: Texts.rechargeDescription; wrapMode: Text.Wrap; font: Theme.bodySmall; color: Theme.alpha(Theme.textOnPrimary, 220) }
                    }
                }
                // ---- amount
                Text { text: Texts.rechargeAmount; font: Theme.titleSmall; color: Theme.textOnSurface }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 56
                    radius: 12
                    color: Theme.surfaceContainerHighest
                    border.color: amount.activeFocus ? Theme.primary : Theme.outlineVariant
                    border.width: amount.activeFocus ? 2 : 1
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 10
                        Text { text: page.model.symbol; font: Theme.style(20, Font.Bold); color: Theme.textOnSurface }
                        QQC.TextField {
                            id: amount
                            objectName: "amountField"
                            Layout.fillWidth: true
                            placeholderText: "0"
                            verticalAlignment: TextInput.AlignVCenter
                            topPadding: 0
                            bottomPadding: 0
                            text: page.model.amountText
                            inputMethodHints: Qt.ImhFormattedNumbersOnly
                            font: Theme.style(20, Font.Bold)
                            color: Theme.textOnSurface
                            placeholderTextColor: Theme.textOnSurfaceVariant
                            background: Item {}
                            onTextEdited: { page.model.amountText = text; text = Qt.binding(() => page.model.amountText) }
                        }
                        Rectangle {
                            implicitWidth: cny.implicitWidth + 12; implicitHeight: 24; radius: 6
                            color: Theme.secondaryContainer
                            Text { id: cny; anchors.centerIn: parent; text: "CNY"; font: Theme.labelMedium; color: Theme.textOnSecondaryContainer }
                        }
                    }
                }
                Text { objectName: "rechargeHint"; text: page.model.hint; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                // ---- methods
                Text { text: Texts.selectPaymentMethod; font: Theme.titleSmall; color: Theme.textOnSurface }
                Text {
                    visible: page.model.methods.length === 0
                    text: Texts.noPaymentMethod
                    font: Theme.bodyMedium
                    color: Theme.error
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 10
                    Repeater {
                        model: page.model.methods
                        delegate: Rectangle {
                            id: cell
                            objectName: "rechargeMethod"
                            required property var modelData
                            required property int index
                            width: Math.floor((body.width - (page.model.columns - 1) * 10) / page.model.columns)
                            height: 96
                            radius: 12
                            color: modelData.selected ? Theme.alpha(Theme.primary, 28) : Theme.surfaceContainerLow
                            border.color: modelData.selected ? Theme.primary : Theme.outlineVariant
                            border.width: modelData.selected ? 2 : 1
                            ColumnLayout {
                                anchors.centerIn: parent
                                width: parent.width - 12
                                spacing: 6
                                PaymentMethodIcon { Layout.alignment: Qt.AlignHCenter; icon: cell.modelData.icon; size: 40 }
                                Text {
                                    Layout.fillWidth: true
                                    text: cell.modelData.name
                                    horizontalAlignment: Text.AlignHCenter
                                    maximumLineCount: 2
                                    wrapMode: Text.Wrap
                                    elide: Text.ElideRight
                                    font: Theme.labelLarge
                                    color: Theme.textOnSurface
                                }
                            }
                            MouseArea { anchors.fill: parent; onClicked: page.model.selectMethod(cell.index) }
                        }
                    }
                }
            }
        }
        Rectangle {
            visible: !page.model.loading && page.model.errorText === ""
            Layout.fillWidth: true
            implicitHeight: 74
            color: Theme.surfaceContainer
            FilledButton {
                objectName: "rechargeSubmit"
                anchors.fill: parent
                anchors.margins: 12
                text: Texts.rechargeNow
                busy: page.model.submitting
                enabled: page.model.canSubmit
                onClicked: page.model.submit()
            }
        }
    }
}
