import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// One error box for configuration and login failures; a failed host check
// can show its details.
Rectangle {
    id: banner
    objectName: "loginErrorBanner"
    property string message
    property string iconName
    property string detail
    radius: 10
    color: "#FFEBEE"
    border.color: "#EF9A9A"
    implicitHeight: row.implicitHeight + 20

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        // The symbols hold no text while the banner is hidden: laid out
        // they would load a symbol face for nothing on screen.
        Text {
            text: !banner.visible ? ""
                : banner.iconName === "cloud_off" ? "\u2601" : (banner.iconName === "settings_suggest" ? "\u2699" : "\u26A0")
            color: "#B71C1C"
            font.pixelSize: 18
            Layout.alignment: Qt.AlignTop
        }
        Text {
            objectName: "loginErrorText"
            text: banner.message
            color: "#B71C1C"
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            Layout.fillWidth: true
        }
        IconButton {
            visible: banner.detail !== ""
            text: visible ? "\u24D8" : ""
            onClicked: detailDialog.open()
        }
    }
    ModalDialog {
        id: detailDialog
        objectName: "apiHostDetailDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.cannotConnectApiHost
        footer: DialogActions { dialog: detailDialog }
        // Made when shown: even empty, a monospace text loads its face.
        Loader {
            active: detailDialog.visible
            sourceComponent: Text { text: banner.detail; font.family: "monospace"; wrapMode: Text.Wrap; color: Theme.textOnSurface }
        }
    }
}
