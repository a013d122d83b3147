import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The home shell: one page of the navigation items at a time, a side rail
// above 600 px and a bottom bar below, every page kept alive, and the
// checking overlay while the start-up check runs without a local profile.
Rectangle {
    id: shell
    objectName: "homePage"
    readonly property var model: Views.home
    readonly property bool mobile: width <= 600
    // The window's own colour, which its clear draws anyway: a fill of the
    // whole page would be one more pass over every pixel on each frame of a
    // software rasterizer, hidden or not.
    color: "transparent"

    onWidthChanged: model.viewWidth = width
    Component.onCompleted: { model.viewWidth = width; shell.follow(); model.start() }
    Component.onDestruction: model.stop()

    // The page shown: the current page's place in the list; when the current
    // page is not in the list (the log view after the window narrowed) the
    // first page, which the bar then marks: the place alone would show
    // whichever page took it.
    property int shownIndex: 0
    function follow() {
        shownIndex = Math.max(0, model.pages.indexOf(model.currentPage))
    }
    Connections {
        target: shell.model
        function onCurrentPageChanged() { shell.follow() }
        function onPagesChanged() { shell.follow() }
    }

    // Every page the shell can show, in the navigation's order.
    readonly property var allPages: ["dashboard", "logs", "plans", "more", "profile"]
    // A back request: the current page's own navigator pops first (wide
    // layout); with nothing to pop, the application's back-or-exit action.
    function back() {
        const holder = pageRepeater.itemAt(allPages.indexOf(model.pages[shownIndex]))
        const nav = holder ? holder.navigator : null
        if (nav && !nav.passThrough && nav.depth > 1) {
            nav.requestPop()
            return
        }
        if (!pageLets(nav))
            return
        ShellState.backOrExit()
    }
    // Whether the shown page, with nothing pushed on it, lets a back request
    // through: its own pop scope (a search that is on) may take it first.
    function pageLets(nav) {
        const page = nav ? nav.currentItem : null
        const scope = page ? ShellState.popScopes.find(function (s) { return s && nav._isInside(s, page) }) : null
        return !scope || !scope.popCheck || scope.popCheck() === true
    }
    // Esc goes back wherever the back arrow does: a page pushed on the
    // current page's navigator (wide layout) or on the shell's (the settings
    // and their pages in the narrow one); it never leaves the window.
    function goBackOnly() {
        const holder = pageRepeater.itemAt(allPages.indexOf(model.pages[shownIndex]))
        const nav = holder ? holder.navigator : null
        if (nav && !nav.passThrough && nav.depth > 1) nav.requestPop()
        else if (ShellState.navigator && ShellState.navigator.depth > 1) ShellState.navigator.requestPop()
        else pageLets(nav)
    }
    // Pop-ups of their own (dialogs, pushed store pages) take Esc first:
    // a modal one blocks this.
    Shortcut {
        sequence: "Esc"
        enabled: Sheets.lastSheet === null
        onActivated: shell.goBackOnly()
    }
    Shortcut {
        sequences: [StandardKey.Back, "Back"]
        enabled: Sheets.lastSheet === null
        onActivated: shell.back()
    }
    TapHandler {
        acceptedButtons: Qt.BackButton
        onTapped: if (Sheets.lastSheet === null) shell.back()
    }

    function iconOf(page) {
        switch (page) {
        case "dashboard": return "\u26A1"
        case "logs": return "\u2630"
        case "plans": return "\u{1F6D2}"
        case "more": return "\u2726"
        default: return "\u{1F464}"
        }
    }
    function labelOf(page) {
        switch (page) {
        case "dashboard": return Texts.dashboard
        case "logs": return Texts.logs
        case "plans": return Texts.plans
        case "more": return Texts.more
        default: return Texts.profileDesc
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        // ---- side rail
        Rectangle {
            visible: !shell.mobile
            Layout.fillHeight: true
            Layout.preferredWidth: 88
            color: Theme.surfaceContainer
            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: 16
                spacing: 8
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 44; height: 44; radius: 12
                    color: Theme.primary
                    Text { anchors.centerIn: parent; text: "T"; color: Theme.textOnPrimary; font: Theme.style(22, Font.Bold) }
                }
                Item { Layout.preferredHeight: 12 }
                Repeater {
                    model: shell.model.pages
                    delegate: RailItem {
                        required property string modelData
                        required property int index
                        Layout.alignment: Qt.AlignHCenter
                        icon: shell.iconOf(modelData)
                        label: shell.labelOf(modelData)
                        selected: index === shell.model.currentIndex
                        onClicked: shell.model.toPage(modelData)
                    }
                }
                Item { Layout.fillHeight: true }
                IconButton {
                    objectName: "settingsButton"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 16
                    text: "\u2699"
                    font.pixelSize: 20
                    QQC.ToolTip.visible: hovered
                    QQC.ToolTip.text: Texts.settings
                    onClicked: Views.tools.openHub()
                }
            }
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            // A page is made when it first shows and lives on, hidden while
            // another shows, so a change of the list (the width crossing 600,
            // the store or More coming and going) keeps each page's state.
            StackLayout {
                id: pages
                objectName: "homePages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // The place in the current list, and the page it holds.
                readonly property int shownIndex: shell.shownIndex
                readonly property string shownPage: shell.model.pages[shell.shownIndex] || ""
                currentIndex: Math.max(0, shell.allPages.indexOf(shownPage))
                // Read at each switch: the new page slides in from its side.
                // The side is the place in the list the user sees.
                // Only another page slides in: a list that changed around
                // the same page (an entry came or went) moves without it.
                property int shown: -1
                property string shownName: ""
                property int shownCount: 0
                Component.onCompleted: remember()
                function remember() {
                    shown = shownIndex
                    shownName = shownPage
                    shownCount = shell.model.pages.length
                }
                transform: Translate { id: pageShift }
                onShownPageChanged: {
                    // Between the list and the place changing: no page.
                    if (shownPage === "") return
                    if (shell.model.animatePages && shown >= 0 && shownPage !== shownName
                            && shell.model.pages.length === shownCount) {
                        pageShift.x = (shownIndex > shown ? 1 : -1) * width / 3
                        pageSlide.restart()
                    }
                    remember()
                }
                onShownIndexChanged: if (shownPage === shownName) remember()
                NumberAnimation {
                    id: pageSlide
                    objectName: "pageSlide"
                    target: pageShift; property: "x"; to: 0
                    duration: 300; easing.type: Easing.OutCubic
                }
                Repeater {
                    id: pageRepeater
                    model: shell.allPages
                    // Each page in a navigator of its own: in the wide layout
                    // what a page pushes opens in the page area beside the
                    // rail; in the mobile one pushes go through to the shell's.
                    Loader {
                        id: holder
                        required property string modelData
                        readonly property var navigator: item
                        property bool made: false
                        active: made || pages.shownPage === modelData
                        onLoaded: made = true
                        sourceComponent: Navigator {
                            id: pageNav
                            objectName: "pageNavigator_" + holder.modelData
                            passThrough: shell.mobile
                            Component.onCompleted: {
                                const label = holder.modelData
                                const page = label === "dashboard" ? dashboardPage
                                    : label === "logs" ? logsPage
                                    : label === "plans" ? plansPage
                                    : label === "more" ? morePage
                                    : label === "profile" ? accountPage : placeholderPage
                                const item = pageNav.push(page, {}, QQC.StackView.Immediate)
                                if (item && item.page !== undefined)
                                    item.page = label
                            }
                        }
                    }
                }
            }
            // ---- bottom bar
            Rectangle {
                visible: shell.mobile
                Layout.fillWidth: true
                Layout.preferredHeight: 65
                color: Theme.surfaceContainer
                radius: 16
                RowLayout {
                    anchors.fill: parent
                    spacing: 0
                    Repeater {
                        model: shell.model.pages
                        delegate: RailItem {
                            required property string modelData
                            required property int index
                            Layout.fillWidth: true
                            icon: shell.iconOf(modelData)
                            label: shell.labelOf(modelData)
                            selected: index === shell.model.currentIndex
                            onClicked: shell.model.toPage(modelData)
                        }
                    }
                }
            }
        }
    }

    Component { id: dashboardPage; DashboardView {} }
    Component { id: logsPage; LogsView {} }
    Component { id: plansPage; PlansPage {} }
    Component { id: morePage; MorePage {} }
    Component { id: accountPage; AccountPage {} }
    Component { id: placeholderPage; PlaceholderPage {} }

    // ---- checking overlay
    // Over the pages only: the rail and the bar still change page.
    Rectangle {
        objectName: "checkingOverlay"
        x: body.x + pages.x
        y: body.y + pages.y
        width: pages.width
        height: pages.height
        visible: shell.model.overlay
        color: Qt.rgba(0, 0, 0, 0.3)
        MouseArea { anchors.fill: parent; onClicked: shell.model.dismissOverlay() }
        Rectangle {
            objectName: "checkingBox"
            anchors.centerIn: parent
            width: overlayRow.implicitWidth + 48
            height: 96
            radius: 16
            color: Theme.surfaceContainerHigh
            MouseArea { anchors.fill: parent }
            Row {
                id: overlayRow
                anchors.centerIn: parent
                spacing: 16
                QQC.BusyIndicator { running: shell.model.overlay; width: 40; height: 40 }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.checkingSubscription
                    font: Theme.style(16, Font.Bold)
                    color: Theme.textOnSurface
                }
            }
        }
    }

    // The store's pushed pages and dialogs.
    StoreOverlay { anchors.fill: parent }
    AccountOverlay { anchors.fill: parent }
    // The settings hub and its pages.
    SettingsHost { anchors.fill: parent }
    SupportOverlay { anchors.fill: parent }
}
