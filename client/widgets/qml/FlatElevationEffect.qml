import QtQuick

// Stands in for Material's elevation effect under the software renderer,
// which cannot draw its shader: the raised item is drawn as it is, without
// its shadow.
Item {
    id: effect

    property var source
    property int elevation: 0
    property bool fullWidth: false
    property bool fullHeight: false
    readonly property Item sourceItem: source ? source.sourceItem : null

    ShaderEffectSource {
        anchors.fill: parent
        sourceItem: effect.sourceItem
    }
}
