import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// The e-mail code's send button: the seconds left while counting, else
// "Send" (disabled while the page is busy).
QQC.Button {
    id: button
    property var countdown: null
    property bool busy: false
    readonly property bool counting: countdown ? countdown.counting : false
    objectName: "sendCodeButton"
    flat: true
    enabled: !counting && !busy
    text: counting ? countdown.countdown + Texts.seconds : Texts.send
    contentItem: Text {
        text: button.text
        font: Theme.labelLarge
        color: button.counting || !button.enabled ? Theme.alpha(Theme.textOnSurface, 97) : Theme.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
