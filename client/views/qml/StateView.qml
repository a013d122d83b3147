import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// A page body in place of its content: a spinner, or a glyph with a text, a
// second line and an optional button.
Item {
    id: view
    property bool busy: false
    property string glyph: ""
    property string text: ""
    property string detail: ""
    property bool isError: false
    property string buttonText: ""
    property string secondButtonText: ""
    signal pressed()
    signal secondPressed()

    QQC.BusyIndicator { anchors.centerIn: parent; visible: view.busy; running: visible }
    ColumnLayout {
        visible: !view.busy
        anchors.centerIn: parent
        width: Math.min(view.width - 48, 360)
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            visible: view.glyph !== ""
            width: 64; height: 64; radius: 32
            color: view.isError ? Theme.errorContainer : Theme.secondaryContainer
            Text {
                anchors.centerIn: parent
                text: view.glyph
                font.pixelSize: 28
                color: view.isError ? Theme.textOnErrorContainer : Theme.textOnSecondaryContainer
            }
        }
        Text {
            Layout.fillWidth: true
            text: view.text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: Theme.bodyLarge
            color: view.isError ? Theme.error : Theme.textOnSurface
        }
        Text {
            Layout.fillWidth: true
            visible: view.detail !== ""
            text: view.detail
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.textOnSurfaceVariant
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            FilledButton {
                objectName: "stateButton"
                visible: view.buttonText !== ""
                text: "\u21BB  " + view.buttonText
                onClicked: view.pressed()
            }
            QQC.Button {
                visible: view.secondButtonText !== ""
                text: view.secondButtonText
                flat: true
                onClicked: view.secondPressed()
            }
        }
    }
}
