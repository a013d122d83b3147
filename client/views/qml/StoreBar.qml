import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// The top bar of a pushed store page: back, the title, and the refresh
// button (a spinner while it runs).
Rectangle {
    id: bar
    property string title
    property bool refreshing: false
    property bool showRefresh: true
    signal back()
    signal refresh()
    implicitHeight: 56
    color: Theme.surfaceContainer
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 8
        spacing: 4
        IconButton {
            objectName: "backButton"
            text: "\u2190"
            font.pixelSize: 20
            onClicked: bar.back()
        }
        Text {
            objectName: "storeBarTitle"
            Layout.fillWidth: true
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            text: bar.title
            font: Theme.titleLarge
            color: Theme.textOnSurface
            // A long title in a narrow window takes a smaller face, then a
            // second line, before it is cut.
            fontSizeMode: Text.Fit
            minimumPixelSize: 14
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        IconButton {
            objectName: "refreshButton"
            visible: bar.showRefresh
            enabled: !bar.refreshing
            text: bar.refreshing ? "" : "\u21BB"
            font.pixelSize: 20
            QQC.ToolTip.visible: hovered
            QQC.ToolTip.text: Texts.refresh
            onClicked: bar.refresh()
            QQC.BusyIndicator {
                anchors.centerIn: parent
                width: 20; height: 20
                visible: bar.refreshing
                running: visible
            }
        }
    }
}
