import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import Talvane.Widgets.Native

// The application window in the generated colours: feeds the Material style
// from the theme and tells the shared components the view size, the
// navigator and what to blur behind sheets and dialogs.
QQC.ApplicationWindow {
    id: window

    property Item navigator: null
    // Pop-ups and their dimming start this far down, so that what the
    // window draws above it (its own header bar) stays usable while a modal
    // sheet or dialog is open.
    property real overlayTop: 0

    color: Theme.surface
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.textOnSurface

    Binding { target: ShellState; property: "viewWidth"; value: window.width }
    Binding { target: ShellState; property: "viewHeight"; value: window.height }
    Binding { target: ShellState; property: "navigator"; value: window.navigator }
    Binding { target: ShellState; property: "blurSource"; value: window.contentItem }

    // The overlay follows the window's size by itself; it is put back below
    // the top each time.
    function _placeOverlay() {
        const o = QQC.Overlay.overlay
        if (!o)
            return
        if (o.y !== overlayTop)
            o.y = overlayTop
        const h = Math.max(0, window.height - overlayTop)
        if (o.height !== h)
            o.height = h
    }
    Connections {
        target: window.QQC.Overlay.overlay
        function onYChanged() { window._placeOverlay() }
        function onHeightChanged() { window._placeOverlay() }
    }
    onOverlayTopChanged: _placeOverlay()
    onHeightChanged: _placeOverlay()
    Component.onCompleted: _placeOverlay()

    // The close button is the back-or-exit action's: ignored while blocked.
    onClosing: function (close) { close.accepted = !ShellState.backBlocked }
}
