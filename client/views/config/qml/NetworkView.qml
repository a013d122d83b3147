import QtQuick
import Talvane.Widgets
import Talvane.L10n

// The network page of the advanced configuration.
BaseScaffold {
    objectName: "networkView"
    title: Texts.network
    property string sheetType: "page"
    NetworkListView { anchors.fill: parent }
}
