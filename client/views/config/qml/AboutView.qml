import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The about page: version badge (which hides the developer-mode gesture),
// the client's description, the update check and the sources and licences
// of the bundled GEO data.
BaseScaffold {
    id: aboutPage
    objectName: "aboutView"
    title: Texts.about
    property string sheetType
    readonly property var about: Views.tools.about

    Component.onDestruction: about.leave()

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}
        Column {
            id: column
            x: 16
            y: 8
            width: flick.width - 32
            spacing: 16

            // ---- header card
            Rectangle {
                id: header
                objectName: "aboutHeader"
                width: parent.width
                height: Math.max(200, headerContent.implicitHeight + 48)
                radius: 24
                clip: true
                color: Theme.primaryContainer
                readonly property color deco: Theme.alpha(Theme.textOnPrimaryContainer, 26)
                // The background grid: lines every 20 units, 1 wide.
                Canvas {
                    id: grid
                    anchors.fill: parent
                    property color lineColor: header.deco
                    onLineColorChanged: requestPaint()
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.clearRect(0, 0, width, height)
                        ctx.strokeStyle = lineColor
                        ctx.lineWidth = 1
                        ctx.beginPath()
                        for (let y = 0; y <= height; y += 20) { ctx.moveTo(0, y + 0.5); ctx.lineTo(width, y + 0.5) }
                        for (let x = 0; x <= width; x += 20) { ctx.moveTo(x + 0.5, 0); ctx.lineTo(x + 0.5, height) }
                        ctx.stroke()
                    }
                }
                Rectangle { width: 150; height: 150; radius: 75; color: header.deco; x: parent.width - 100; y: -50 }
                Rectangle { width: 120; height: 120; radius: 60; color: header.deco; x: -40; y: parent.height - 80 }

                Column {
                    id: headerContent
                    anchors.centerIn: parent
                    width: parent.width - 48
                    spacing: 30
                    Rectangle {
                        id: badge
                        objectName: "versionBadge"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: badgeRow.implicitWidth + 28
                        height: 40
                        radius: 20
                        color: Theme.surface
                        EffectGestureDetector {
                            anchors.fill: parent
                            // Sized by the badge, not by what it holds.
                            implicitWidth: 0
                            implicitHeight: 0
                            onLongPress: aboutPage.about.badgeLongPressed()
                            Row {
                                id: badgeRow
                                anchors.centerIn: parent
                                spacing: 6
                                Text { text: "\u2714"; color: Theme.primary; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    objectName: "versionText"
                                    text: "V" + aboutPage.about.version
                                    color: Theme.primary
                                    font: Theme.style(16, Font.Bold)
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            TapHandler { onTapped: aboutPage.about.badgeTapped() }
                        }
                    }
                    Rectangle {
                        width: parent.width
                        height: descText.implicitHeight + 24
                        radius: 12
                        color: Theme.alpha(Theme.surface, 180)
                        Text {
                            id: descText
                            objectName: "aboutDesc"
                            x: 12; y: 12
                            width: parent.width - 24
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: Texts.desc
                            font: Theme.bodyMedium
                            color: Theme.textOnSurface
                        }
                    }
                }
            }

            Rectangle { width: parent.width; height: 1; color: Theme.alpha(Theme.outlineVariant, 128) }

            // ---- feature cards
            Rectangle {
                objectName: "checkUpdateCard"
                width: parent.width
                height: 64
                radius: 16
                color: Theme.dark ? Theme.surfaceContainerHigh : Theme.surfaceContainerLow
                border.color: Theme.outlineVariant
                border.width: 1
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 16
                    Rectangle {
                        width: 40; height: 40; radius: 20
                        color: Theme.primaryContainer
                        Text { anchors.centerIn: parent; text: "\u21E7"; font.pixelSize: 18; color: Theme.textOnPrimaryContainer }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: Texts.checkUpdate
                        font: Theme.style(15, Font.DemiBold)
                        color: Theme.textOnSurface
                        elide: Text.ElideRight
                    }
                    QQC.BusyIndicator { visible: aboutPage.about.checking; running: visible; implicitWidth: 28; implicitHeight: 28 }
                    Text { text: "\u203A"; font.pixelSize: 22; color: Theme.textOnSurfaceVariant }
                }
                MouseArea { anchors.fill: parent; onClicked: aboutPage.about.checkUpdate() }
            }

            // ---- the bundled GEO data: each set's source and licence
            Column {
                id: geoSection
                objectName: "geoDataSection"
                width: parent.width
                spacing: 8
                readonly property var sets: aboutPage.about.geoData
                visible: sets.length > 0
                Text { text: Texts.geoData; font: Theme.titleSmall; color: Theme.textOnSurface }
                Repeater {
                    model: geoSection.sets
                    delegate: Rectangle {
                        id: geoCard
                        required property var modelData
                        required property int index
                        objectName: "geoDataItem_" + index
                        width: geoSection.width
                        height: geoBody.implicitHeight + 24
                        radius: 16
                        color: Theme.dark ? Theme.surfaceContainerHigh : Theme.surfaceContainerLow
                        border.color: Theme.outlineVariant
                        border.width: 1
                        Column {
                            id: geoBody
                            x: 16; y: 12
                            width: parent.width - 32
                            spacing: 4
                            Text { width: parent.width; wrapMode: Text.Wrap; text: geoCard.modelData.name; font: Theme.labelLarge; color: Theme.textOnSurface }
                            Text { width: parent.width; wrapMode: Text.Wrap; text: geoCard.modelData.files; font: Theme.bodySmall; color: Theme.textOnSurfaceVariant }
                            Text {
                                objectName: "geoDataSource_" + geoCard.index
                                width: parent.width; wrapMode: Text.Wrap
                                text: Texts.source + ": " + geoCard.modelData.source
                                font: Theme.bodySmall; color: Theme.textOnSurface
                            }
                            Text {
                                objectName: "geoDataLicense_" + geoCard.index
                                width: parent.width; wrapMode: Text.Wrap
                                text: geoCard.modelData.license
                                font: Theme.bodySmall; color: Theme.textOnSurface
                            }
                            Text {
                                width: parent.width; elide: Text.ElideRight
                                text: geoCard.modelData.url
                                font: Theme.bodySmall; color: Theme.primary
                                TapHandler { onTapped: Qt.openUrlExternally(geoCard.modelData.url) }
                            }
                        }
                    }
                }
                Text {
                    width: parent.width; wrapMode: Text.Wrap
                    visible: text.length > 0
                    text: aboutPage.about.geoDataNote
                    font: Theme.bodySmall; color: Theme.textOnSurfaceVariant
                }
            }
        }
    }
}
