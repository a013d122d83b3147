import QtQuick
import QtQuick.Controls as QQC

// A modal pop-up that lets the window take presses as soon as it starts to
// close. The style's popup stays modal until its exit transition has ended,
// and the overlay keeps every press on the pop-up's area even once it is not
// modal: a click right after Esc, a close button or a press outside would be
// lost.
QQC.Popup {
    id: popup
    // From the start of the close until it has ended, or the pop-up opens
    // again. Modal once more before the next open makes its dimming.
    property bool closing: false
    modal: !closing
    // What lies in it (a barrier, a backdrop) takes no press meanwhile.
    enabled: !closing
    // Once the event that closes it is through: the press outside that
    // closes it goes to no one under it.
    onAboutToHide: letGo.restart()
    onClosed: { letGo.stop(); closing = false }
    onAboutToShow: { letGo.stop(); closing = false }
    Timer { id: letGo; interval: 0; onTriggered: popup.closing = true }

    // The pop-up's own item holds nothing while it slides out, so the
    // overlay passes the press on.
    Binding {
        target: popup.contentItem ? popup.contentItem.parent : null
        property: "containmentMask"
        value: popup.closing ? nothing : null
        when: popup.closing
        restoreMode: Binding.RestoreValue
    }
    QtObject {
        id: nothing
        function contains(point: point): bool { return false }
    }
}
