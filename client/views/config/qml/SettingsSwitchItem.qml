import QtQuick
import Talvane.Widgets

// A switch item: the row and its switch both toggle. A field of two named
// values (an enumeration) says which stands for on and which for off.
SettingsItem {
    id: switchItem
    property var onValue: true
    property var offValue: false
    readonly property bool isOn: switchItem.value === switchItem.onValue

    delegate: SwitchDelegate {
        value: switchItem.isOn
        onChanged: function (v) { switchItem.field.write(v ? switchItem.onValue : switchItem.offValue) }
    }
}
