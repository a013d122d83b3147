import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets

// A chat that failed to load: the error icon, the text and, when there is
// one, the button that tries again.
ColumnLayout {
    id: column
    property string text
    property string buttonText: ""
    property bool refreshIcon: true
    signal pressed()
    spacing: 12
    CommonIcon {
        Layout.alignment: Qt.AlignHCenter
        iconName: "error"
        size: 48
        color: Theme.error
    }
    Text {
        objectName: "chatErrorText"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: column.text
        font: Theme.bodyMedium
        color: Theme.error
    }
    FilledButton {
        objectName: "chatRetryButton"
        Layout.alignment: Qt.AlignHCenter
        visible: column.buttonText !== ""
        text: (column.refreshIcon ? "\u21BB  " : "") + column.buttonText
        onClicked: column.pressed()
    }
}
