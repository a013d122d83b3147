import QtQuick
import Talvane.Widgets

// An input item: a tap opens the input dialog, which validates as the user
// types. The submitted text (or the reset value) is written; a whole-number
// field parses it; `accept` replaces the write where a field needs more.
// A dismissed dialog writes nothing. readOnly makes it a row without action.
SettingsItem {
    id: item
    property string dialogTitle: title
    property var suffixText
    property var resetValue
    property var validator: null
    property bool number: false
    property bool readOnly: false
    property var accept: null
    readonly property string valueText: item.value === undefined || item.value === null ? "" : String(item.value)

    subtitle: valueText

    readonly property QtObject inputDelegate: InputDelegate {
        title: item.dialogTitle
        value: item.valueText
        suffixText: item.suffixText
        resetValue: item.resetValue
        validator: item.validator
        onChanged: function (v) {
            if (v === undefined || v === null)
                return
            const text = String(v)
            if (item.accept)
                item.accept(text)
            else if (item.number)
                item.field.writeNumber(text)
            else
                item.field.write(text)
        }
    }
    delegate: readOnly ? null : inputDelegate
}
