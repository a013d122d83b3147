import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.Widgets.Native
import Talvane.L10n

// Picks a colour on the HSV wheel; below it the colour's hexadecimal code
// in the scheme that colour makes. It starts from transparent black, or the
// given colour, and keeps the starting alpha: the wheel changes hue,
// saturation and value only.
CommonDialog {
    id: dlg
    objectName: "paletteDialog"
    title: Texts.palette
    property string start: "#00000000"
    readonly property color picked: wheel.color
    readonly property string argb: "#" + hex2(picked.a) + hex2(picked.r) + hex2(picked.g) + hex2(picked.b)
    function hex2(v) { const s = Math.round(v * 255).toString(16); return s.length < 2 ? "0" + s : s }

    Component.onCompleted: wheel.color = Qt.color(start)

    actions: [
        QQC.Button { objectName: "paletteCancel"; flat: true; text: Texts.cancel; onClicked: dlg.closeWith(undefined) },
        QQC.Button { objectName: "paletteConfirm"; flat: true; text: Texts.confirm; onClicked: dlg.closeWith(dlg.argb) }
    ]

    Column {
        width: parent.width
        spacing: 16
        Palette {
            id: wheel
            objectName: "paletteWheel"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(250, parent.width)
            height: width
        }
        PrimaryColorBox {
            id: preview
            objectName: "palettePreview"
            anchors.horizontalCenter: parent.horizontalCenter
            primaryColor: dlg.picked
            width: previewText.implicitWidth + 48
            height: 40
            Rectangle {
                anchors.fill: parent
                radius: 20
                color: preview.scheme.colors.primary
                Text {
                    id: previewText
                    anchors.centerIn: parent
                    text: "#" + dlg.argb.substring(3).toUpperCase()
                    font: Theme.labelLarge
                    color: preview.scheme.colors.onPrimary
                }
            }
        }
    }
}
