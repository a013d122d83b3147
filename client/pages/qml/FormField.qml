import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets

// One field of the account forms: its label above it on wide layouts (in
// the field on narrow ones), an eye button for passwords, an optional item
// at its end, and its message below it.
ColumnLayout {
    id: field
    property bool wide: true
    property string label
    property string hint
    property alias text: input.text
    property string error
    property bool secret: false
    property bool hidden: true
    property int hints: Qt.ImhNone
    property alias input: input
    // Items declared inside the field go to its end.
    default property alias trailing: tail.data
    signal edited(string text)
    signal accepted()
    Layout.fillWidth: true
    spacing: 4

    Text { visible: field.wide; text: field.label; font: Theme.labelLarge; color: Theme.textOnSurface }
    QQC.TextField {
        id: input
        objectName: field.objectName + "Input"
        Layout.fillWidth: true
        placeholderText: field.wide ? field.hint : field.label
        echoMode: field.secret && field.hidden ? TextInput.Password : TextInput.Normal
        inputMethodHints: field.hints
        rightPadding: (field.secret ? 40 : 0) + tail.width + 8
        onTextEdited: field.edited(text)
        onAccepted: field.accepted()
        Row {
            id: tail
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
        }
        IconButton {
            visible: field.secret
            anchors.right: tail.left
            anchors.verticalCenter: parent.verticalCenter
            text: field.hidden ? "\u25C9" : "\u25CE"
            focusPolicy: Qt.NoFocus
            onClicked: field.hidden = !field.hidden
        }
    }
    Text {
        objectName: field.objectName + "Error"
        visible: field.error !== ""
        Layout.fillWidth: true
        text: field.error
        wrapMode: Text.Wrap
        color: Theme.error
        font: Theme.bodySmall
    }
}
