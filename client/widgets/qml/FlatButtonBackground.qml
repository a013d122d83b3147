import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A flat text button's background: the Material ripple for hover, focus and
// press; under Qt's software renderer a plain tint in the ripple's colour
// instead, which that renderer draws in its place (see ToolButtonBackground).
Rectangle {
    id: back
    required property Item control
    readonly property bool shown: control.enabled && (control.down || control.visualFocus || control.hovered)
    readonly property color rippleColor: control.flat && control.highlighted ? control.Material.highlightedRippleColor
                                                                             : control.Material.rippleColor
    implicitWidth: 64
    implicitHeight: control.Material.buttonHeight
    radius: 2
    color: !control.enabled ? control.Material.buttonDisabledColor
                            : control.highlighted ? control.Material.highlightedButtonColor : control.Material.buttonColor
    Ripple {
        visible: GraphicsInfo.api !== GraphicsInfo.Software
        anchors.fill: parent
        clipRadius: 2
        pressed: back.control.pressed
        anchor: back.control
        active: back.shown
        color: back.rippleColor
    }
    Rectangle {
        visible: GraphicsInfo.api === GraphicsInfo.Software && back.shown
        anchors.fill: parent
        radius: 2
        color: back.rippleColor
    }
}
