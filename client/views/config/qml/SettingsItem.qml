import QtQuick
import Talvane.Widgets
import Talvane.Views.Models

// A settings item: one row bound to exactly one field of one settings
// record ("patchVortaConfig", "networkProps", "vpnProps", "appSettingProps",
// "themeProps" or "overrideDns"), named by its JSON key path such as
// "dns/fallback-filter/geoip". The row shows the field's current value; a
// change replaces the record by a copy in which only that field differs.
// Saving, the core update, the system proxy and the tray follow from the
// records, not from the row. A row that must not show sets visible false
// (it is never greyed out).
ListItem {
    id: settingsItem

    property string record
    property string path
    property string iconName
    // A thin line under the row (sections with dividers).
    property bool divided: false
    readonly property QtObject field: record !== "" ? Views.settings.field(record, path) : null
    readonly property var value: field ? field.value : undefined

    width: parent ? parent.width : implicitWidth
    height: visible ? implicitHeight : 0
    leading: iconName !== "" ? leadingIcon : null
    property Item leadingIcon: CommonIcon { iconName: settingsItem.iconName }

    Rectangle {
        visible: settingsItem.divided
        anchors.bottom: parent.bottom
        x: 0
        width: settingsItem.width
        height: 1
        color: Theme.outlineVariant
    }
}
