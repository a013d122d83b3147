import QtQuick
import QtQuick.Controls as QQC

// A modal dialog that stops blocking the window as soon as it starts to
// close. The style's popup stays modal until its exit transition has
// ended, and takes every press meanwhile: a click right after Esc, a
// button or a press outside would be lost.
QQC.Dialog {
    // From the start of the close until it has ended, or the dialog opens
    // again. Modal once more before the next open makes its dimming.
    property bool closing: false
    modal: !closing
    onAboutToHide: closing = true
    onClosed: closing = false
    onAboutToShow: closing = false
}
