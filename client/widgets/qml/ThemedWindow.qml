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

    // The close button is the back-or-exit action's: ignored while blocked.
    onClosing: function (close) { close.accepted = !ShellState.backBlocked }
}
