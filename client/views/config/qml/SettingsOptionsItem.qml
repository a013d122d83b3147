import QtQuick
import Talvane.Widgets

// An options item: a tap opens the options dialog over `options`, the
// current value marked; the chosen option is written. A dismissal writes
// nothing unless writeAbsent is set, when the absent value is written.
SettingsItem {
    id: item
    property string dialogTitle: title
    property var options: []
    property var textBuilder: function (option) { return String(option) }
    property bool writeAbsent: false

    subtitle: textBuilder(item.value)

    delegate: OptionsDelegate {
        title: item.dialogTitle
        options: item.options
        value: item.value === undefined ? null : item.value
        textBuilder: item.textBuilder
        onChanged: function (v) {
            if ((v === undefined || v === null) && !item.writeAbsent)
                return
            item.field.write(v === undefined ? null : v)
        }
    }
}
