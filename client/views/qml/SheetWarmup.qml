import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// The node sheet's kinds of items, drawn once each at idle and then
// dropped: a software rasterizer compiles the shaders of a kind the first
// time it draws it, which made the sheet's first opening stall. Placed
// under an opaque backdrop, so nothing of it shows. One kind per frame, so
// that no single frame takes all of the work.
Item {
    id: warmup
    // Every kind has been drawn.
    signal done()

    // The kinds shown so far; past the last, two frames more make sure the
    // last kind was drawn before the lot is dropped.
    property int stage: 1
    readonly property int stages: 3

    Connections {
        target: warmup.Window.window
        function onFrameSwapped() {
            if (warmup.stage === warmup.stages + 2) return warmup.done()
            ++warmup.stage
            if (warmup.stage > warmup.stages) warmup.Window.window.update()
        }
    }

    // The cards: plain and selected, with their delay line's busy mark.
    ProxyCard {
        visible: warmup.stage >= 1
        width: 200; height: 60
        name: ""; type: "Shadowsocks"; delay: 0; selected: false; fixed: true
    }
    ProxyCard {
        visible: warmup.stage >= 1
        y: 70
        width: 200; height: 60
        name: ""; type: "Shadowsocks"; delay: -1; selected: true; fixed: false
    }
    // The header's raised actions, its plain buttons and the group tabs.
    Row {
        visible: warmup.stage >= 2
        y: 140
        QQC.RoundButton { width: 36; height: 36; text: "\u23F1" }
        QQC.ToolButton { text: "\u2715" }
        QQC.TabBar { QQC.TabButton { text: "warmup" } }
    }
    // The loading bar and the message bar's busy mark.
    Column {
        visible: warmup.stage >= 3
        y: 200
        QQC.ProgressBar { width: 200; indeterminate: true }
        BusyMark { width: 20; height: 20; running: true }
    }
}
