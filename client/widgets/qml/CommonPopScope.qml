import QtQuick
import Talvane.Widgets.Native

// The page it sits in no longer closes by itself on a pop request; popCheck
// (returning a boolean or a promise of one) decides, and the navigator pops
// once when it yields true while the page is still shown.
Item {
    id: scope

    property var popCheck: function () { return true }
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height

    Component.onCompleted: ShellState.popScopes.push(scope)
    Component.onDestruction: {
        const i = ShellState.popScopes.indexOf(scope)
        if (i >= 0)
            ShellState.popScopes.splice(i, 1)
    }
}
