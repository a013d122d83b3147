import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The plan store: the filter bar over three swipeable category pages of
// plan cards, each with its price, traffic, description and Buy button.
Rectangle {
    id: page
    objectName: "plansPage"
    property string page
    readonly property var model: Views.plans
    color: Theme.surface

    Component.onCompleted: model.start()
    Component.onDestruction: model.stop()

    Connections {
        target: page.model
        function onFilterSwitched(filter) { pager.currentIndex = filter }
        function onSnack(text, error) { toast.show(text, false, error ? "error" : "") }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        PageBar {
            Layout.fillWidth: true
            title: Texts.plans
            refreshing: page.model.refreshing
            onRefresh: page.model.refresh()
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || page.model.empty
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "" : "\u2205"
            text: isError ? page.model.errorText : Texts.noPlanUse
            detail: isError ? "" : Texts.switchCategory
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.fetchPlans()
        }
        // ---- filter bar
        Rectangle {
            objectName: "planFilter"
            visible: !page.model.loading && page.model.errorText === "" && !page.model.empty
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(page.width - 24, 420)
            height: 40
            radius: 20
            color: "transparent"
            border.color: Theme.outline
            RowLayout {
                anchors.fill: parent
                spacing: 0
                Repeater {
                    model: [
                        { label: Texts.all, glyph: "\u221E" },
                        { label: Texts.periodic, glyph: "\u21BB" },
                        { label: Texts.oneTimePrice, glyph: "\u2605" }
                    ]
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        // Room by the length of each name, so a long one
                        // (Russian, Vietnamese) keeps to one line.
                        Layout.fillWidth: true
                        Layout.preferredWidth: segmentText.implicitWidth + 16
                        Layout.fillHeight: true
                        radius: 20
                        color: page.model.filter === index ? Theme.secondaryContainer : "transparent"
                        Text {
                            id: segmentText
                            objectName: "planFilterText"
                            anchors.centerIn: parent
                            width: parent.width - 8
                            height: parent.height - 4
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            // A long name takes two lines, then a smaller face.
                            wrapMode: Text.WordWrap
                            fontSizeMode: Text.Fit
                            minimumPixelSize: 9
                            text: (page.model.filter === index ? "\u2713 " : modelData.glyph + " ") + modelData.label
                            font: Theme.labelLarge
                            color: page.model.filter === index ? Theme.textOnSecondaryContainer : Theme.textOnSurface
                        }
                        MouseArea { anchors.fill: parent; onClicked: page.model.switchFilter(index) }
                    }
                }
            }
        }
        QQC.SwipeView {
            id: pager
            objectName: "planPager"
            visible: !page.model.loading && page.model.errorText === "" && !page.model.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            onCurrentIndexChanged: page.model.switchFilter(currentIndex)
            Repeater {
                model: 3
                Item {
                    id: categoryPage
                    required property int index
                    readonly property var cards: page.model.pages[index] || []
                    readonly property var grid: page.model.grid(width)
                    StateView {
                        anchors.fill: parent
                        visible: categoryPage.cards.length === 0
                        glyph: "\u2205"
                        text: Texts.noPlanUse
                        detail: Texts.switchCategory
                    }
                    Flickable {
                        anchors.fill: parent
                        visible: categoryPage.cards.length > 0
                        contentHeight: flow.implicitHeight + 24
                        clip: true
                        QQC.ScrollBar.vertical: QQC.ScrollBar {}
                        Flow {
                            id: flow
                            x: categoryPage.grid.columns > 1 ? 12 : 0
                            width: parent.width - 2 * x
                            spacing: 10
                            Repeater {
                                model: categoryPage.cards
                                delegate: PlanCard {
                                    required property var modelData
                                    card: modelData
                                    width: categoryPage.grid.cardWidth
                                    onBuy: page.model.buy(modelData.id)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Toast { id: toast }
}
