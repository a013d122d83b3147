import QtQuick
import Talvane.Widgets

// An options item: a tap opens the options dialog over `options`, the
// current value marked; the chosen option is written. A dismissal writes
// nothing unless writeAbsent is set, when the absent value is written.
SettingsItem {
    id: optionsItem
    property string dialogTitle: title
    property var options: []
    property var textBuilder: function (option) { return String(option) }
    property bool writeAbsent: false

    subtitle: textBuilder(optionsItem.value)

    delegate: OptionsDelegate {
        title: optionsItem.dialogTitle
        options: optionsItem.options
        value: optionsItem.value === undefined ? null : optionsItem.value
        textBuilder: optionsItem.textBuilder
        onChanged: function (v) {
            if ((v === undefined || v === null) && !optionsItem.writeAbsent)
                return
            optionsItem.field.write(v === undefined ? null : v)
        }
    }
}
