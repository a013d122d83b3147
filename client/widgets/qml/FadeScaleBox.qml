import QtQuick
import Talvane.Widgets.Native

// The new view fades in and grows from 40 %.
ChildSwitcher {
    alignment: Qt.AlignVCenter | Qt.AlignLeft
    inCurve: [0.6, -0.28, 0.735, 0.045]
    outCurve: [0.175, 0.885, 0.32, 1.275]
    look: function (a) { return { opacity: a, scale: 0.4 + 0.6 * a, turns: 0 } }
}
