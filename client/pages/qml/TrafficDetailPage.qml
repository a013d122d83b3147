import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The traffic records: date and rate, then upload, download and total.
Rectangle {
    id: page
    objectName: "trafficDetailPage"
    // Made for this showing by its page slot.
    required property TrafficDetailModel model
    signal closed()
    color: Theme.surface

    // One of the three figures of a record, a third of the card wide.
    component Figure: Column {
        id: figure
        property string glyph
        property string label
        property string value
        property color tint
        spacing: 4
        Text { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: figure.glyph + " " + figure.label; elide: Text.ElideRight; font: Theme.labelMedium; color: Theme.textOnSurfaceVariant }
        Text { objectName: figure.objectName + "Value"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: figure.value; font: Theme.style(15, Font.Bold); color: figure.tint }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.trafficDetail
            refreshing: page.model.refreshing
            onBack: page.closed()
            onRefresh: page.model.refresh()
        }
        StateView {
            objectName: "trafficState"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.model.loading || page.model.errorText !== "" || page.model.records.length === 0
            busy: page.model.loading
            isError: page.model.errorText !== ""
            glyph: isError ? "!" : "\u25D4"
            text: isError ? page.model.errorText : Texts.noTrafficRecord
            buttonText: isError ? Texts.retry : ""
            onPressed: page.model.reload()
        }
        ListView {
            id: list
            objectName: "trafficList"
            visible: !page.model.loading && page.model.errorText === "" && page.model.records.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 12
            leftMargin: 16; rightMargin: 16; topMargin: 16; bottomMargin: 16
            model: page.model.records
            QQC.ScrollBar.vertical: QQC.ScrollBar {}
            onDragEnded: if (contentY < originY - 64) page.model.reload()
            delegate: Rectangle {
                id: card
                objectName: "trafficCard"
                required property var modelData
                width: list.width - 32
                height: body.implicitHeight
                radius: 12
                color: Theme.surfaceContainerLow
                border.color: Theme.outlineVariant
                clip: true
                ColumnLayout {
                    id: body
                    width: parent.width
                    spacing: 0
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 44
                        color: Theme.alpha(Theme.primaryContainer, Theme.dark ? 110 : 190)
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 14
                            anchors.rightMargin: 10
                            Text { text: "\u25A6"; font.pixelSize: 14; color: Theme.textOnPrimaryContainer }
                            Text {
                                objectName: "trafficDate"
                                Layout.fillWidth: true
                                text: card.modelData.date
                                font: Theme.titleSmall
                                color: Theme.textOnPrimaryContainer
                            }
                            Rectangle {
                                implicitWidth: rate.implicitWidth + 16
                                implicitHeight: 24
                                radius: 12
                                color: Theme.alpha(Theme.surface, 160)
                                Text {
                                    id: rate
                                    objectName: "trafficRate"
                                    anchors.centerIn: parent
                                    text: Texts.magnification + ":" + card.modelData.rate + "x"
                                    font: Theme.labelMedium
                                    color: Theme.textOnSurface
                                }
                            }
                        }
                    }
                    Row {
                        id: figures
                        Layout.fillWidth: true
                        Layout.topMargin: 12
                        Layout.bottomMargin: 12
                        readonly property real third: (width - 2) / 3
                        Figure { objectName: "trafficUpload"; width: figures.third; anchors.verticalCenter: parent.verticalCenter; glyph: "\u2191"; label: Texts.upload; value: card.modelData.upload; tint: Theme.primary }
                        Rectangle { width: 1; height: 50; color: Theme.outlineVariant }
                        Figure { objectName: "trafficDownload"; width: figures.third; anchors.verticalCenter: parent.verticalCenter; glyph: "\u2193"; label: Texts.download; value: card.modelData.download; tint: Theme.secondary }
                        Rectangle { width: 1; height: 50; color: Theme.outlineVariant }
                        Figure { objectName: "trafficTotal"; width: figures.third; anchors.verticalCenter: parent.verticalCenter; glyph: "\u03A3"; label: Texts.total; value: card.modelData.total; tint: Theme.tertiary }
                    }
                }
            }
        }
    }
}
