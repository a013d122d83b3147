pragma Singleton
import QtQuick
import Talvane.Widgets.Native

// What the shared components read from the application shell: the view size
// and the layout mode it gives, the back-block flag and the navigator that
// full pages are pushed on.
QtObject {
    id: shell

    property real viewWidth: 1000
    property real viewHeight: 700
    // The mobile layout: a view at most 600 logical pixels wide.
    readonly property bool isMobile: viewWidth <= 600

    property bool backBlocked: false
    function backBlock() { backBlocked = true }
    function unBackBlock() { backBlocked = false }
    // Cleared after the current frame, when a block leaves the screen.
    function unBackBlockLater() { Qt.callLater(function () { shell.unBackBlock() }) }

    // The application's back-or-exit action: ignored while blocked.
    signal exitRequested()
    function backOrExit() {
        if (backBlocked)
            return false
        if (navigator && navigator.depth > 1)
            navigator.requestPop()
        else
            exitRequested()
        return true
    }

    property Item navigator: null
    // The pop scopes on screen; a navigator asks those inside its top page.
    property var popScopes: []
    // The content that sheets and dialogs blur behind themselves.
    property Item blurSource: null
}
