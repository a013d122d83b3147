import QtQuick
import Talvane.Widgets

// A switch item: the row and its switch both toggle. A field of two named
// values (an enumeration) says which stands for on and which for off.
SettingsItem {
    id: item
    property var onValue: true
    property var offValue: false
    readonly property bool isOn: item.value === item.onValue

    delegate: SwitchDelegate {
        value: item.isOn
        onChanged: function (v) { item.field.write(v ? item.onValue : item.offValue) }
    }
}
