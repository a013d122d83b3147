import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import Talvane.L10n

// Asks for one text. Submit (or Enter) closes with the text as typed once it
// validates; Reset, shown only when the dialog opens with a value other than
// `resetValue`, closes with `resetValue` without validation.
CommonDialog {
    id: dialog

    property string value
    property var suffixText
    property var labelText
    property var hintText
    property var resetValue
    property var validator: null
    readonly property alias text: field.text
    readonly property string errorText: _touched ? _validate(field.text) : ""
    // Decided once, when the dialog is built.
    property bool showReset: false
    property bool _touched: false

    function _validate(text) {
        if (!validator)
            return ""
        const e = validator(text)
        return e ? String(e) : ""
    }
    function submit() {
        _touched = true
        if (_validate(field.text) !== "")
            return
        closeWith(field.text)
    }
    function reset() { closeWith(resetValue) }

    Component.onCompleted: {
        showReset = resetValue !== undefined && resetValue !== null && resetValue !== value
        field.text = value
    }

    Column {
        width: parent.width
        spacing: 16
        QQC.TextArea {
            id: field
            objectName: "inputField"
            width: parent.width
            placeholderText: dialog.hintText ? dialog.hintText : (dialog.labelText ? dialog.labelText : "")
            wrapMode: TextEdit.Wrap
            inputMethodHints: Qt.ImhUrlCharactersOnly
            rightPadding: suffix.visible ? suffix.implicitWidth + 16 : 16
            height: Math.min(implicitHeight, font.pixelSize * 1.4 * 5 + topPadding + bottomPadding)
            onTextChanged: if (activeFocus) dialog._touched = true
            Keys.onReturnPressed: dialog.submit()
            Keys.onEnterPressed: dialog.submit()
            Text {
                id: suffix
                visible: !!dialog.suffixText
                text: dialog.suffixText ? dialog.suffixText : ""
                color: Theme.textOnSurfaceVariant
                font: Theme.bodyLarge
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            objectName: "errorText"
            visible: dialog.errorText !== ""
            text: dialog.errorText
            color: Theme.error
            font: Theme.bodySmall
            width: parent.width
            wrapMode: Text.Wrap
        }
    }

    actions: [
        QQC.Button {
            objectName: "resetButton"
            visible: dialog.showReset
            flat: true
            text: Texts.reset
            onClicked: dialog.reset()
        },
        Item { visible: dialog.showReset; width: 4; height: 1 },
        QQC.Button {
            objectName: "submitButton"
            flat: true
            text: Texts.submit
            onClicked: dialog.submit()
        }
    ]
}
