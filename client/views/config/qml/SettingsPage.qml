import QtQuick
import Talvane.Widgets

// A settings page: the title, top-bar actions and the rows in a scrolling
// list. Pushed on a navigator or shown in a side sheet.
BaseScaffold {
    id: page
    default property alias rows: view.rows
    property string sheetType: "page"
    readonly property alias listView: view

    SettingsColumnView {
        id: view
        anchors.fill: parent
    }
}
