import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// Picks a colour: saturation and brightness in the square, the hue on the
// bar below; the preview button shows the colour's hexadecimal text. It
// starts from the given colour, always opaque, so no see-through colour
// lands in the list.
CommonDialog {
    id: dlg
    objectName: "paletteDialog"
    title: Texts.palette
    property string start: "#ff1976d2"
    property real hue: 0.6
    property real sat: 1
    property real val: 1
    readonly property color picked: Qt.hsva(hue, sat, val, 1)
    readonly property string argb: "#ff" + hex2(picked.r) + hex2(picked.g) + hex2(picked.b)
    function hex2(v) { const s = Math.round(v * 255).toString(16); return s.length < 2 ? "0" + s : s }

    Component.onCompleted: {
        const c = Qt.color(start)
        hue = c.hsvHue < 0 ? 0 : c.hsvHue
        sat = c.hsvSaturation
        val = c.hsvValue
    }

    actions: [
        QQC.Button { objectName: "paletteCancel"; flat: true; text: Texts.cancel; onClicked: dlg.closeWith(undefined) },
        QQC.Button { objectName: "paletteConfirm"; flat: true; text: Texts.confirm; onClicked: dlg.closeWith(dlg.argb) }
    ]

    Column {
        width: parent.width
        spacing: 12
        Rectangle {
            id: square
            objectName: "paletteSquare"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(250, parent.width)
            height: width
            radius: 8
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "white" }
                GradientStop { position: 1; color: Qt.hsva(dlg.hue, 1, 1, 1) }
            }
            Rectangle {
                anchors.fill: parent
                radius: 8
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: "black" }
                }
            }
            Rectangle {
                x: dlg.sat * square.width - 8
                y: (1 - dlg.val) * square.height - 8
                width: 16; height: 16; radius: 8
                color: "transparent"
                border.color: "white"
                border.width: 2
            }
            MouseArea {
                anchors.fill: parent
                function pick(m) {
                    dlg.sat = Math.max(0, Math.min(1, m.x / width))
                    dlg.val = Math.max(0, Math.min(1, 1 - m.y / height))
                }
                onPressed: (m) => pick(m)
                onPositionChanged: (m) => pick(m)
            }
        }
        QQC.Slider {
            objectName: "paletteHue"
            anchors.horizontalCenter: parent.horizontalCenter
            width: square.width
            from: 0; to: 1
            value: dlg.hue
            onMoved: dlg.hue = value
            background: Rectangle {
                x: parent.leftPadding
                y: parent.topPadding + parent.availableHeight / 2 - 6
                width: parent.availableWidth
                height: 12
                radius: 6
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: Qt.hsva(0.0, 1, 1, 1) }
                    GradientStop { position: 0.17; color: Qt.hsva(0.17, 1, 1, 1) }
                    GradientStop { position: 0.33; color: Qt.hsva(0.33, 1, 1, 1) }
                    GradientStop { position: 0.5; color: Qt.hsva(0.5, 1, 1, 1) }
                    GradientStop { position: 0.67; color: Qt.hsva(0.67, 1, 1, 1) }
                    GradientStop { position: 0.83; color: Qt.hsva(0.83, 1, 1, 1) }
                    GradientStop { position: 1.0; color: Qt.hsva(1.0, 1, 1, 1) }
                }
            }
        }
        Rectangle {
            objectName: "palettePreview"
            anchors.horizontalCenter: parent.horizontalCenter
            width: previewText.implicitWidth + 48
            height: 40
            radius: 20
            color: dlg.picked
            Text {
                id: previewText
                anchors.centerIn: parent
                text: ("#" + dlg.argb.substring(3)).toUpperCase()
                font: Theme.labelLarge
                color: dlg.val > 0.6 && dlg.sat < 0.5 ? "black" : "white"
            }
        }
    }
}
