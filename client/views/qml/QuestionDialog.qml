import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets

// A warning question with a return and a confirm button, open while shown;
// tapping outside answers no.
ModalDialog {
    id: dialog
    property bool shown: false
    property string text
    property string returnText
    property string confirmText
    signal answered(bool yes)
    property bool answering: false

    function answer(yes) {
        if (answering) return
        answering = true
        close()
        answered(yes)
        answering = false
    }
    onShownChanged: if (shown) { if (!opened) open() } else if (visible) close()
    onClosed: if (shown && !answering) answered(false)

    parent: QQC.Overlay.overlay
    z: 10
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 320, 380)
    // Dark in either theme (the style's own dimming is light in the dark one).
    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: "\u26A0  " + dialog.title }
    Rectangle {
        width: parent.width
        implicitHeight: body.implicitHeight + 20
        radius: 10
        color: Theme.alpha(Theme.error, 20)
        Text {
            id: body
            anchors.fill: parent
            anchors.margins: 10
            text: dialog.text
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.textOnSurface
        }
    }
    footer: QQC.DialogButtonBox {
        QQC.Button {
            objectName: "questionReturn"
            text: dialog.returnText
            flat: true
            onClicked: dialog.answer(false)
        }
        FilledButton {
            objectName: "questionConfirm"
            text: dialog.confirmText
            danger: true
            onClicked: dialog.answer(true)
        }
    }
}
