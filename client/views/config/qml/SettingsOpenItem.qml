import QtQuick
import Talvane.Widgets

// An item that opens an editor page on its field: the list editor
// (ListInputPage) for a list of texts, the map editor (MapInputPage) for a
// map. What the page hands back when it closes is written, and for a map
// (hosts) each saved change already while it is open: a name added reaches
// the core at once. A page closed without a result, or opened read-only,
// writes nothing. In the mobile
// layout (or with forceFull) the page is pushed full size, else it opens in
// a side sheet at most maxWidth wide.
SettingsItem {
    id: openItem
    property string editorTitle: title
    property bool isMap: false
    property bool readOnly: false
    property real maxWidth: 400
    property bool blur: false
    property bool forceFull: false
    // How the map editor shows an entry's key and value.
    property var keyText: function (k) { return k }
    property var valueText: function (v) { return v }
    property color valueColor: Theme.textOnSurfaceVariant

    function take(v) {
        if (v === undefined || v === null || openItem.readOnly)
            return
        openItem.field.write(v)
    }

    delegate: OpenDelegate {
        page: openItem.isMap ? mapPage : listPage
        maxWidth: openItem.maxWidth
        blur: openItem.blur
        forceFull: openItem.forceFull
        onChanged: function (v) { openItem.take(v) }
    }

    Component {
        id: listPage
        ListInputPage {
            title: openItem.editorTitle
            items: openItem.value ? openItem.value : []
        }
    }
    Component {
        id: mapPage
        MapInputPage {
            title: openItem.editorTitle
            entries: openItem.field ? openItem.field.entries : []
            readOnly: openItem.readOnly
            keyText: openItem.keyText
            valueText: openItem.valueText
            valueColor: openItem.valueColor
            onEdited: function (v) { openItem.take(v) }
        }
    }
}
