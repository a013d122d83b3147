import QtQuick
import Talvane.Widgets.Native

// The new view turns in from 0.8 turns, scaling up with an overshoot.
ChildSwitcher {
    alignment: Qt.AlignCenter
    inCurve: [0.175, 0.885, 0.32, 1.275]
    outCurve: [0.6, -0.28, 0.735, 0.045]
    look: function (a) { return { opacity: 0.6 + 0.4 * a, scale: a, turns: 0.8 + 0.2 * a } }
}
