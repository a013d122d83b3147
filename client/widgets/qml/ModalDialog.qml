import QtQuick
import QtQuick.Controls as QQC

// A modal dialog that stops blocking the window as soon as it starts to
// close. The style's popup stays modal until its exit transition has
// ended, and takes every press meanwhile: a click right after Esc, a
// button or a press outside would be lost.
QQC.Dialog {
    id: dialog
    // From the start of the close until it has ended, or the dialog opens
    // again. Modal once more before the next open makes its dimming.
    property bool closing: false
    modal: !closing
    // Once the event that closes it is through: the press outside that
    // closes it goes to no one under it.
    onAboutToHide: letGo.restart()
    onClosed: { letGo.stop(); closing = false }
    onAboutToShow: { letGo.stop(); closing = false }
    Timer { id: letGo; interval: 0; onTriggered: dialog.closing = true }
}
