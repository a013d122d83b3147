import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// The security check before a login: the challenge page in a web view; the
// first token closes it, Cancel refuses the check. A tap outside stays.
ModalDialog {
    id: dialog
    objectName: "turnstileDialog"
    property var check: null
    signal cancelled()
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    // Dark in either theme (the style's own dimming is light in the dark one).
    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: dialog.title }
    closePolicy: QQC.Popup.NoAutoClose
    title: Texts.securityVerification
    Connections {
        target: dialog.check
        function onOpenChanged() { if (!dialog.check.open) dialog.close() }
    }
    ColumnLayout {
        Loader {
            id: web
            Layout.preferredWidth: 320
            Layout.preferredHeight: 120
            active: dialog.visible
            // Loaded by name: without the web engine the dialog still opens.
            source: "TurnstileWebView.qml"
            onLoaded: item.check = dialog.check
        }
        Text {
            visible: web.status === Loader.Error
            Layout.preferredWidth: 320
            text: Texts.securityVerificationRequired
            wrapMode: Text.Wrap
            color: Theme.error
            font: Theme.bodyMedium
        }
    }
    footer: QQC.DialogButtonBox {
        QQC.Button {
            text: Texts.cancel
            flat: true
            onClicked: { dialog.close(); dialog.cancelled() }
        }
    }
}
