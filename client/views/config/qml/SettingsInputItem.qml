import QtQuick
import Talvane.Widgets

// An input item: a tap opens the input dialog, which validates as the user
// types. The submitted text (or the reset value) is written; a whole-number
// field parses it; `accept` replaces the write where a field needs more.
// A dismissed dialog writes nothing. readOnly makes it a row without action.
SettingsItem {
    id: inputItem
    property string dialogTitle: title
    property var suffixText
    property var resetValue
    property var validator: null
    property bool number: false
    property bool readOnly: false
    property var accept: null
    readonly property string valueText: inputItem.value === undefined || inputItem.value === null ? "" : String(inputItem.value)

    subtitle: valueText

    readonly property QtObject inputDelegate: InputDelegate {
        title: inputItem.dialogTitle
        value: inputItem.valueText
        suffixText: inputItem.suffixText
        resetValue: inputItem.resetValue
        validator: inputItem.validator
        onChanged: function (v) {
            if (v === undefined || v === null)
                return
            const text = String(v)
            if (inputItem.accept)
                inputItem.accept(text)
            else if (inputItem.number)
                inputItem.field.writeNumber(text)
            else
                inputItem.field.write(text)
        }
    }
    delegate: readOnly ? null : inputDelegate
}
