import QtQuick
import Talvane.Widgets.Native

// Fade-through: the old view fades out in the first 35 % while the new one
// fades in after it, growing from 92 %.
ChildSwitcher {
    alignment: Qt.AlignVCenter | Qt.AlignLeft
    look: function (a, incoming) {
        if (incoming) {
            const t = Math.max(0, (a - 0.35) / 0.65)
            return { opacity: t, scale: 0.92 + 0.08 * Theme.cubic(0.0, 0.0, 0.2, 1.0, t), turns: 0 }
        }
        return { opacity: Math.max(0, (a - 0.65) / 0.35), scale: 1, turns: 0 }
    }
}
