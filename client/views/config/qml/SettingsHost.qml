import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Where the settings pages open: the hub as a side sheet (350 wide, blurred)
// in the wide layout, pushed on a page stack of its own over the shell in
// the mobile one; also the pages' status messages and message dialogs.
Item {
    id: host
    objectName: "settingsHost"
    property bool mobile: width <= 600
    readonly property var tools: Views.tools
    readonly property alias navigator: nav

    // The shared parts choose their presentation from the view's size.
    Binding { target: ShellState; property: "viewWidth"; value: host.width; when: host.width > 0 }
    Binding { target: ShellState; property: "viewHeight"; value: host.height; when: host.height > 0 }
    Binding { target: ShellState; property: "navigator"; value: nav }
    Binding { target: host.tools; property: "mobile"; value: host.mobile }

    function openHub() {
        return Sheets.showExtend(nav, hubPage, { maxWidth: 350, blur: true })
    }
    // A message dialog with cancel and confirm: a promise of true only for
    // confirm.
    function ask(title, text) {
        return Modal.showCommonDialog(host, messageDialog, { title: title || Texts.tip, body: text })
            .then(function (r) { return r === true })
    }
    function say(text) { toast.show(text, false, "") }

    // One settings page by name, opened as the hub opens it (screenshots
    // and tests); closeAll closes every open sheet and pushed page.
    function openPage(name) {
        const pages = { tools: [hubPage, 350, true], theme: [themePage, 350, true], resources: [resourcesPage, 400, false],
                        about: [aboutPage, 350, true], developer: [developerPage, 400, true] }
        const p = pages[name]
        if (p) Sheets.showExtend(nav, p[0], { maxWidth: p[1], blur: p[2] })
    }
    function closeAll() {
        for (let i = 0; i < 8 && Sheets.lastSheet; ++i) Sheets.lastSheet.close()
        while (nav.depth > 1) nav.closeTop(undefined)
    }

    Connections {
        target: host.tools
        function onHubRequested() { host.openHub() }
        function onNotify(text) { host.say(text) }
        function onMessage(title, text) { host.ask(title, text) }
    }

    Component { id: hubPage; ToolsView {} }
    Component { id: themePage; ThemeView {} }
    Component { id: resourcesPage; ResourcesView {} }
    Component { id: aboutPage; AboutView {} }
    Component { id: developerPage; DeveloperView {} }
    Component { id: messageDialog; SettingsMessageDialog {} }

    // The page stack is seen only while a page is pushed on it.
    Navigator {
        id: nav
        objectName: "settingsNavigator"
        anchors.fill: parent
        visible: depth > 1
        z: 1
        initialItem: Item {}
    }

    Toast {
        id: toast
        objectName: "settingsToast"
        parent: QQC.Overlay.overlay
        z: 1000
    }
}
