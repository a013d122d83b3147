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
    readonly property int stages: 9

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
    // A card as a sheet of untested nodes shows it, with its test button.
    ProxyCard {
        visible: warmup.stage >= 4
        y: 260
        width: 200; height: 60
        name: ""; type: "Shadowsocks"; delay: undefined; selected: false; fixed: false
    }
    // The sheet's dimming.
    Scrim {
        visible: warmup.stage >= 5
        y: 330
        width: 40; height: 40
    }
    // The sheet's kinds again as its opening shows them: half faded in and
    // not yet at full scale.
    Item {
        visible: warmup.stage >= 6
        y: 380
        width: 220; height: 200
        opacity: 0.5
        scale: 0.9
        Rectangle { width: 200; height: 48; radius: 24; color: Theme.surface }
        Rectangle { y: 24; width: 200; height: 40; color: Theme.surface; antialiasing: false }
        Text { y: 4; text: "\u{1F50E}"; font.pixelSize: 18 }
        Text { x: 30; y: 4; text: "warmup"; font: Theme.titleMedium; color: Theme.textOnSurface }
        Text { x: 30; y: 30; text: "warmup"; font: Theme.labelSmall; color: Theme.textOnSurfaceVariant }
        QQC.RoundButton { x: 120; width: 36; height: 36; text: "\u23F1" }
        QQC.ToolButton { x: 160; text: "\u2715" }
        ProxyCard {
            y: 70
            width: 200; height: 60
            name: ""; type: "Shadowsocks"; delay: undefined; selected: false; fixed: false
        }
        ProxyCard {
            y: 135
            width: 200; height: 60
            name: ""; type: "Shadowsocks"; delay: 0; selected: true; fixed: true
        }
    }
    // The texts of the sheet's other fonts.
    Column {
        visible: warmup.stage >= 7
        y: 590
        Text { text: "warmup \u2B07 \u23F1"; font: Theme.labelSmall }
        Text { text: "warmup"; font: Theme.style(14, Font.Medium) }
        Text { text: "warmup"; font: Theme.titleMedium; fontSizeMode: Text.HorizontalFit; minimumPixelSize: 11; width: 40 }
    }
    // The grid's cards as the sheet shows them: able to be picked, inside a
    // clip, beside a scroll bar.
    Item {
        visible: warmup.stage >= 8
        x: 240
        width: 220; height: 80
        clip: true
        ProxyCard {
            width: 200; height: 60
            name: ""; type: "Shadowsocks"; delay: undefined; selected: false; fixed: false
            pressHandler: function () {}
        }
        QQC.ScrollBar { x: 205; height: 80; orientation: Qt.Vertical; size: 0.3; active: true; policy: QQC.ScrollBar.AlwaysOn }
    }
    // A card under the pointer, and a picked one.
    Item {
        visible: warmup.stage >= 9
        x: 240; y: 90
        width: 220; height: 140
        clip: true
        RoundedBox {
            width: 200; height: 60
            topRadius: 14; bottomRadius: 14
            color: Theme.alpha(Theme.textOnSurfaceVariant, 20)
        }
        ProxyCard {
            y: 70
            width: 200; height: 60
            name: ""; type: "Shadowsocks"; delay: undefined; selected: true; fixed: true
            pressHandler: function () {}
        }
    }
}
