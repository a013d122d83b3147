import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A tool button's hover, focus and press: the Material ripple, round for a
// square button; under Qt's software renderer a plain tint in the ripple's
// colour instead. That renderer draws what a ripple adds after the button
// was first drawn (its waves, its hover circle once the button was hidden
// and shown again) at the window's origin: a stray circle at the top left.
Item {
    id: back
    required property Item control
    readonly property bool square: !!control.contentItem && control.contentItem.width <= control.contentItem.height
    readonly property bool shown: control.enabled && (control.down || control.visualFocus || control.hovered)
    implicitWidth: control.Material.touchTarget
    implicitHeight: control.Material.touchTarget
    Ripple {
        visible: GraphicsInfo.api !== GraphicsInfo.Software
        anchors.centerIn: parent
        width: back.square ? parent.height / 2 : parent.width
        height: back.square ? parent.height / 2 : parent.height
        clip: visible && !back.square
        pressed: back.control.pressed
        anchor: back.control
        active: back.shown
        color: back.control.Material.rippleColor
    }
    Rectangle {
        visible: GraphicsInfo.api === GraphicsInfo.Software && back.shown
        anchors.centerIn: parent
        width: back.square ? Math.min(parent.width, parent.height) : parent.width
        height: back.square ? width : parent.height
        radius: back.square ? width / 2 : 2
        color: back.control.Material.rippleColor
    }
}
