import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import Talvane.L10n

// Asks for a value, or for a key and a value. Each field is {label, value,
// validator}; the caller's validator runs first, then the emptiness check.
// Confirm closes with the value text, or with {key, value}.
CommonDialog {
    id: dialog

    property var keyField: null
    property var valueField: ({ label: "", value: "" })
    property bool _touched: false
    readonly property alias keyText: keyInput.text
    readonly property alias valueText: valueInput.text
    readonly property string keyError: _touched && keyField ? _check(keyField, keyInput.text, Texts.key) : ""
    readonly property string valueError: _touched ? _check(valueField, valueInput.text, Texts.value) : ""

    function _check(field, text, label) {
        if (field.validator) {
            const e = field.validator(text)
            if (e)
                return String(e)
        }
        return text === "" ? Texts.emptyTip(label) : ""
    }
    function submit() {
        _touched = true
        if (keyError !== "" || valueError !== "")
            return
        closeWith(keyField ? { key: keyInput.text, value: valueInput.text } : valueInput.text)
    }

    Component.onCompleted: {
        if (keyField)
            keyInput.text = keyField.value || ""
        valueInput.text = valueField.value || ""
    }

    Column {
        width: parent.width
        spacing: 16
        QQC.TextArea {
            id: keyInput
            objectName: "keyField"
            visible: !!dialog.keyField
            width: parent.width
            placeholderText: dialog.keyField ? dialog.keyField.label : ""
            wrapMode: TextEdit.Wrap
            onTextChanged: if (activeFocus) dialog._touched = true
        }
        Text {
            visible: dialog.keyError !== ""
            text: dialog.keyError
            color: Theme.error
            font: Theme.bodySmall
        }
        QQC.TextArea {
            id: valueInput
            objectName: "valueField"
            width: parent.width
            placeholderText: dialog.valueField.label || ""
            wrapMode: TextEdit.Wrap
            onTextChanged: if (activeFocus) dialog._touched = true
            Keys.onReturnPressed: dialog.submit()
            Keys.onEnterPressed: dialog.submit()
        }
        Text {
            objectName: "valueError"
            visible: dialog.valueError !== ""
            text: dialog.valueError
            color: Theme.error
            font: Theme.bodySmall
        }
    }

    actions: [
        QQC.Button {
            objectName: "confirmButton"
            flat: true
            text: Texts.confirm
            onClicked: dialog.submit()
        }
    ]
}
