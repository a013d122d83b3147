import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.Widgets.Native

ThemedWindow {
    id: window

    property bool dark: false
    property bool screenshot: false
    readonly property int contentHeight: Math.ceil(page.implicitHeight) + 56

    visible: true
    title: "Talvane components"
    color: Theme.surface

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.textOnSurface

    Binding { target: Theme; property: "dark"; value: window.dark }
    Binding { target: ShellState; property: "viewWidth"; value: window.width }
    Binding { target: ShellState; property: "viewHeight"; value: window.height }
    Binding { target: ShellState; property: "navigator"; value: nav }
    Binding { target: ShellState; property: "blurSource"; value: nav }

    // Opened by the screenshot run: a bottom or side sheet, or a dialog.
    function showOverlay(kind) {
        flick.contentY = 0
        if (kind === "menu" || kind === "submenu") {
            const r = galleryMenuBox.open()
            if (kind === "submenu")
                r.content.choose(3)
            return
        }
        if (kind === "sheet")
            Sheets.showSheet(nav, sheetContent, {})
        else
            Modal.showCommonDialog(nav, optionsDialog, {
                title: "Colour scheme", options: ["tonalSpot", "content", "neutral", "monochrome"], value: "content"
            })
    }
    function closeOverlays() {
        galleryMenuBox.close()
        if (Sheets.lastSheet)
            Sheets.lastSheet.close()
        if (Modal.lastDialog)
            Modal.lastDialog.close()
    }

    Component {
        id: optionsDialog
        OptionsDialog {}
    }
    Component {
        id: sheetContent
        AdaptiveSheetScaffold {
            title: "Quick options"
            implicitWidth: 360
            Column {
                width: parent.width
                ListItem { width: parent.width; title: "System proxy"; delegate: SwitchDelegate { value: true } }
                ListItem { width: parent.width; title: "Virtual adapter"; subtitle: "Needs the helper service"; delegate: SwitchDelegate { value: false } }
                ListItem { width: parent.width; title: "Mode"; subtitle: "Rule"; delegate: Delegate {} }
            }
        }
    }
    Component {
        id: detailPage
        AdaptiveSheetScaffold {
            title: "Details"
            Column {
                width: parent.width
                padding: 16
                spacing: 12
                Text { text: "A page opened from a row."; color: Theme.textOnSurface; font: Theme.bodyLarge }
                Button { text: "Close with a value"; onClicked: parent.parent.parent.parent.close("done") }
            }
        }
    }

    Navigator {
        id: nav
        anchors.fill: parent
        initialItem: CommonScaffold {
            id: scaffoldPage
            title: "Components"
            searchState: ({ autoAddSearch: true, query: null, onSearch: function (t) {} })
            actions: [ IconButton { iconName: "info" } ]
            scrollTarget: flick

            BaseScrollBehavior { flickable: flick }
            Flickable {
                id: flick
                anchors.fill: parent
                contentHeight: page.implicitHeight
                interactive: !window.screenshot

                Column {
                    id: page
                    width: flick.width
                    readonly property bool wide: width > 600
                    bottomPadding: 24

                    ListHeader { width: parent.width; title: "Pop-up menu"; subtitle: "Undo and Redo disabled; a sub-menu" }
                    Item {
                        width: parent.width
                        height: 48
                        Text { x: 16; anchors.verticalCenter: parent.verticalCenter; text: "Code editor menu"; color: Theme.textOnSurfaceVariant; font: Theme.bodyMedium }
                        CommonPopupBox {
                            id: galleryMenuBox
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            width: 48
                            height: 48
                            IconButton { anchors.fill: parent; iconName: "more_vert"; onClicked: galleryMenuBox.open() }
                            popup: Component {
                                CommonPopupMenu {
                                    items: [
                                        { label: "Search", icon: "search", onPressed: function () {} },
                                        { label: "undo", icon: "undo" },
                                        { label: "redo", icon: "redo" },
                                        { label: "External fetch", icon: "arrow_downward", subItems: [
                                            { label: "Import from URL", onPressed: function () {} },
                                            { label: "Import from file", onPressed: function () {} }
                                        ] }
                                    ]
                                }
                            }
                        }
                    }

                    // Colours
                    ListHeader { width: parent.width; title: "Colour roles"; subtitle: "Generated from the seed " + Theme.seed; topInset: Theme.ap(8) }
                    Flow {
                        width: parent.width - 32
                        x: 16
                        spacing: 8
                        Repeater {
                            model: ["primary", "textOnPrimary", "primaryContainer", "secondary", "secondaryContainer", "tertiary",
                                "tertiaryContainer", "error", "errorContainer", "surface", "surfaceContainerLow",
                                "surfaceContainerHigh", "surfaceContainerHighest", "textOnSurface", "textOnSurfaceVariant",
                                "outline", "outlineVariant", "inversePrimary"]
                            Rectangle {
                                required property string modelData
                                width: 104
                                height: 44
                                radius: 8
                                color: Theme[modelData]
                                border.color: Theme.outlineVariant
                                Text {
                                    anchors.fill: parent
                                    anchors.margins: 4
                                    text: modelData
                                    font.pixelSize: 10
                                    wrapMode: Text.WrapAnywhere
                                    color: parent.color.hslLightness < 0.5 ? "white" : "black"
                                }
                            }
                        }
                    }

                    ListHeader { width: parent.width; title: "Scheme variants"; subtitle: "Primary, secondary, tertiary and their containers per variant" }
                    Flow {
                        width: parent.width - 32
                        x: 16
                        spacing: 8
                        Repeater {
                            model: ["tonalSpot", "fidelity", "monochrome", "neutral", "vibrant", "expressive", "content", "rainbow", "fruitSalad"]
                            Column {
                                id: variantColumn
                                required property string modelData
                                property SeedScheme scheme: SeedScheme { seed: Theme.seed; dark: Theme.dark; variant: variantColumn.modelData }
                                spacing: 2
                                Text { text: variantColumn.modelData; font.pixelSize: 10; color: Theme.textOnSurface }
                                Row {
                                    spacing: 2
                                    Repeater {
                                        model: ["primary", "primaryContainer", "secondary", "secondaryContainer", "tertiary", "tertiaryContainer"]
                                        Rectangle {
                                            required property string modelData
                                            width: 16; height: 24; radius: 4
                                            color: variantColumn.scheme.colors[modelData]
                                        }
                                    }
                                }
                            }
                        }
                    }

                    // Scaffold in a box
                    ListHeader { width: parent.width; title: "Page scaffold"; subtitle: "Search, keyword chips, loading bar, floating button" }
                    Rectangle {
                        x: 16
                        width: parent.width - 32
                        height: 240
                        radius: 12
                        clip: true
                        border.color: Theme.outlineVariant
                        color: "transparent"
                        CommonScaffold {
                            id: innerScaffold
                            anchors.fill: parent
                            anchors.margins: 1
                            title: "Logs"
                            isLoading: true
                            searchState: ({ autoAddSearch: true, query: null, onSearch: function (t) {} })
                            floatingActionButton: RoundButton {
                                icon.source: Theme.icon("add")
                                Material.background: Theme.primaryContainer
                                icon.color: Theme.textOnPrimaryContainer
                                width: 56; height: 56; radius: 16
                            }
                            Column {
                                width: parent.width
                                Repeater {
                                    model: 3
                                    ListItem { width: parent.width; title: "[info] line " + (index + 1); subtitle: "12:00:0" + index }
                                }
                            }
                            Component.onCompleted: { addKeyword("info"); addKeyword("warning") }
                        }
                    }

                    // Rows
                    ListHeader { width: parent.width; title: "List items"; subtitle: "Plain, switch, options, input, radio and open rows" }
                    ListItem { width: parent.width; title: "Plain row"; subtitle: "Calls its own tap handler"; leading: CommonIcon { iconName: "info" } }
                    ListItem {
                        id: switchRow
                        width: parent.width
                        title: "Allow LAN"
                        subtitle: "Switch row"
                        delegate: SwitchDelegate { id: lanSwitch; value: true; onChanged: function (v) { value = v } }
                    }
                    ListItem {
                        width: parent.width
                        title: "Log level"
                        subtitle: levelOption.value
                        delegate: OptionsDelegate {
                            id: levelOption
                            title: "Log level"
                            options: ["debug", "info", "warning", "error", "silent"]
                            value: "info"
                            onChanged: function (v) { if (v !== undefined) value = v }
                        }
                    }
                    ListItem {
                        width: parent.width
                        title: "Mixed port"
                        subtitle: portInput.value
                        delegate: InputDelegate {
                            id: portInput
                            title: "Mixed port"
                            value: "7890"
                            resetValue: "7890"
                            validator: function (t) { return /^\d+$/.test(t) && +t < 65536 ? null : "Not a port" }
                            onChanged: function (v) { if (v !== undefined) value = v }
                        }
                    }
                    Repeater {
                        model: ["Rule", "Global", "Direct"]
                        ListItem {
                            required property string modelData
                            width: page.width
                            title: modelData
                            delegate: RadioDelegate {
                                value: modelData
                                groupValue: modeGroup.value
                                onTap: modeGroup.value = modelData
                                onToggled: function (v) { if (v !== undefined) modeGroup.value = v }
                            }
                        }
                    }
                    QtObject { id: modeGroup; property string value: "Rule" }
                    ListItem {
                        width: parent.width
                        title: "Open a page"
                        subtitle: "Container transform on narrow windows, side sheet on wide ones"
                        delegate: OpenDelegate { page: detailPage; maxWidth: 400; blur: true }
                    }

                    ListHeader { width: parent.width; title: "Input list"; subtitle: "Rows of an editable list" }
                    Column {
                        x: 16
                        width: parent.width - 32
                        Repeater {
                            model: ["example.com", "*.internal", "10.0.0.0/8"]
                            CommonInputListItem {
                                required property string modelData
                                required property int index
                                title: modelData
                                isFirst: index === 0
                                isLast: index === 2
                                isSelected: index === 1
                                tapHandler: function () {}
                                trailing: CommonCheckBox { value: index === 1; changeHandler: function () {} }
                            }
                        }
                    }

                    ListSection {
                        width: parent.width
                        title: "Section"
                        items: [
                            sectionRow.createObject(page, { title: "First row" }),
                            sectionRow.createObject(page, { title: "Second row" })
                        ]
                    }
                    Component { id: sectionRow; ListItem { delegate: Delegate {} } }

                    ListHeader { width: parent.width; title: "Decorated rows"; subtitle: "Rule list rows, one in error; a greyed slider" }
                    Column {
                        x: 16
                        width: parent.width - 32
                        SelectedDecorationListItem { title: Text { text: "DOMAIN-SUFFIX,example.com,DIRECT"; color: Theme.textOnSurface; font: Theme.bodyMedium } isSelected: true; isSelecting: true; selectHandler: function () {} }
                        SelectedDecorationListItem { title: Text { text: "GEOIP,ZZ,REJECT"; color: Theme.error; font: Theme.bodyMedium } isError: true; selectHandler: function () {} }
                    }
                    Row {
                        x: 16
                        spacing: 16
                        DisabledMask {
                            disabled: true
                            ActivateBox { active: false; Slider { width: 160; value: 0.4 } }
                        }
                        Slider { width: 160; value: 0.7 }
                    }

                    ListHeader { width: parent.width; title: "Kept pages"; subtitle: "A paged view whose pages keep their state when scrolled out" }
                    ListView {
                        id: keptPages
                        x: 16
                        width: Math.min(parent.width - 32, 320)
                        height: 56
                        clip: true
                        orientation: ListView.Horizontal
                        snapMode: ListView.SnapOneItem
                        highlightRangeMode: ListView.StrictlyEnforceRange
                        cacheBuffer: 0
                        model: 3
                        delegate: KeepScope {
                            id: keptPage
                            required property int index
                            width: keptPages.width
                            height: keptPages.height
                            key: index
                            sourceComponent: TextField { text: "Page " + (keptPage.index + 1) + ": edit me, swipe, come back" }
                        }
                    }
                    HiddenBarScrollBehavior { flickable: keptPages }

                    // Cards
                    ListHeader { width: parent.width; title: "Cards"; subtitle: "Plain and filled; selected; in error" }
                    Flow {
                        x: 16
                        width: parent.width - 32
                        spacing: 12
                        Repeater {
                            model: [
                                { type: "plain", sel: false, err: false, label: "Plain" },
                                { type: "plain", sel: true, err: false, label: "Plain, selected" },
                                { type: "filled", sel: false, err: false, label: "Filled" },
                                { type: "filled", sel: true, err: false, label: "Filled, selected" },
                                { type: "plain", sel: false, err: true, label: "Plain, error" },
                                { type: "filled", sel: false, err: true, label: "Filled, error" }
                            ]
                            CommonCard {
                                required property var modelData
                                width: page.wide ? 200 : (page.width - 44) / 2
                                type: modelData.type
                                isSelected: modelData.sel
                                isError: modelData.err
                                pressHandler: function () {}
                                info: ({ label: modelData.label, iconName: "info" })
                                selectedOverlay: SelectIcon { anchors.right: parent ? parent.right : undefined; anchors.bottom: parent ? parent.bottom : undefined; anchors.margins: 8 }
                                Text {
                                    padding: 16
                                    text: "Content"
                                    font: Theme.bodyMedium
                                    color: parent.parent.parent.parent.parent.foregroundColor || Theme.textOnSurfaceVariant
                                }
                            }
                        }
                        SettingTextCard { text: "Setting text card"; isSelected: true; pressHandler: function () {} }
                        SettingTextCard { text: "Not selected"; pressHandler: function () {} }
                    }
                    ItemCard {
                        x: 0
                        width: parent.width
                        info: ({ label: "Item card with a very long header label that does not fit", iconName: "info" })
                        actions: [ IconButton { iconName: "add" }, IconButton { iconName: "close" } ]
                        Text { x: 16; text: "Header with two actions above its content"; color: Theme.textOnSurfaceVariant; font: Theme.bodyMedium }
                    }

                    ListHeader { width: parent.width; title: "Chips" }
                    Flow {
                        x: 16
                        width: parent.width - 32
                        spacing: 8
                        CommonChip { label: "Action"; type: "action"; avatar: "add" }
                        CommonChip { label: "info"; type: "delete" }
                        CommonChip { label: "warning"; type: "delete" }
                    }

                    ListHeader { width: parent.width; title: "Texts and icons" }
                    Column {
                        x: 16
                        width: parent.width - 32
                        spacing: 8
                        EmojiText { plainText: "🇯🇵 Tokyo 01 🚀 fast"; font: Theme.bodyLarge; color: Theme.textOnSurface }
                        TooltipText { width: 220; text: "A label too long to fit in its box shows an ellipsis"; color: Theme.textOnSurface; font: Theme.bodyMedium }
                        Flow {
                            width: parent.width
                            spacing: 12
                            Repeater {
                                model: ["search", "close", "arrow_back", "check", "expand_more", "add", "error", "cancel", "info", "chevron_right", "image"]
                                CommonIcon { required property string modelData; iconName: modelData; color: Theme.primary }
                            }
                        }
                        Row {
                            spacing: 16
                            ImageCacheWidget {
                                width: 48; height: 48
                                url: "assets/not-a-network-address.png"
                                fallback: Component { Rectangle { radius: 8; color: Theme.surfaceContainerHighest; CommonIcon { anchors.centerIn: parent; iconName: "image" } } }
                            }
                            Text { anchors.verticalCenter: parent.verticalCenter; text: "Image fallback"; color: Theme.textOnSurfaceVariant; font: Theme.bodyMedium }
                        }
                    }

                    ListHeader { width: parent.width; title: "Empty states" }
                    Flow {
                        width: parent.width
                        spacing: 0
                        Repeater {
                            model: [
                                { label: "No logs", kind: 0 }, { label: "No proxies", kind: 1 },
                                { label: "No data", kind: 2 }, { label: "No scripts", kind: 3 }
                            ]
                            NullStatus {
                                required property var modelData
                                width: page.wide ? page.width / 4 : page.width / 2
                                height: 230
                                label: modelData.label
                                illustration: [logPic, proxyPic, dataPic, scriptPic][modelData.kind].createObject(null)
                            }
                        }
                    }
                    Component { id: logPic; LogEmptyIllustration { width: 140; height: 140 } }
                    Component { id: proxyPic; ProxyEmptyIllustration { width: 140; height: 140 } }
                    Component { id: dataPic; DataEmptyIllustration { width: 140; height: 140 } }
                    Component { id: scriptPic; ScriptEmptyIllustration { width: 140; height: 140 } }

                    ListHeader { width: parent.width; title: "Donut chart"; subtitle: "Upload and download totals; tap to change them" }
                    Row {
                        x: 16
                        spacing: 24
                        DonutChart {
                            id: donut
                            objectName: "galleryDonut"
                            property int step: 0
                            width: 120
                            height: 120
                            strokeWidth: Theme.ap(10)
                            chartData: [{ value: [3, 800, 40][step % 3], color: Theme.primary },
                                   { value: [1, 20, 900][step % 3], color: Theme.tertiary }]
                            TapHandler { onTapped: donut.step += 1 }
                        }
                        DonutChart {
                            width: 160
                            height: 120
                            strokeWidth: Theme.ap(10)
                            chartData: [{ value: 5, color: Theme.primary }, { value: 2, color: Theme.secondary },
                                   { value: 0, color: Theme.tertiary }]
                        }
                        DonutChart { width: 120; height: 120; chartData: [] }
                    }

                    ListHeader { width: parent.width; title: "Colour palette"; subtitle: "HSV wheel, scheme previews (accent, selected, stored colours)" }
                    Flow {
                        x: 16
                        width: parent.width - 32
                        spacing: 16
                        Palette {
                            id: galleryPalette
                            objectName: "galleryPalette"
                            width: 250
                            height: 250
                            color: "#ff1976d2"
                        }
                        Column {
                            width: Math.min(parent.width, 480)
                            spacing: 12
                            PrimaryColorBox {
                                id: hexBox
                                primaryColor: galleryPalette.color
                                width: hexText.implicitWidth + 48
                                height: 40
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 20
                                    color: hexBox.scheme.colors.primary
                                    Text {
                                        id: hexText
                                        anchors.centerIn: parent
                                        text: galleryPalette.color.toString().toUpperCase()
                                        font: Theme.labelLarge
                                        color: hexBox.scheme.colors.onPrimary
                                    }
                                }
                            }
                            Flow {
                                id: schemeRow
                                width: parent.width
                                spacing: 12
                                property int chosen: 1
                                Repeater {
                                    model: [undefined, "#ff1976d2", "#ffe91e63", "#ff4caf50", galleryPalette.color]
                                    ColorSchemeBox {
                                        required property var modelData
                                        required property int index
                                        width: 88
                                        primaryColor: modelData
                                        accentColor: "#ff6750a4"
                                        isSelected: schemeRow.chosen === index
                                        pressHandler: function () { schemeRow.chosen = index }
                                    }
                                }
                            }
                        }
                    }

                    ListHeader { width: parent.width; title: "Rich text"; subtitle: "Panel HTML with classes, a table and a broken image; Markdown" }
                    RichHtmlView {
                        x: 16
                        width: parent.width - 32
                        content: '<div class="custom-html-style"><h2>Getting started</h2>\n## Hybrid heading\n'
                            + '<p>Import the <strong>subscription</strong> and pick a <a href="https://example.com/nodes">node</a>.</p>'
                            + '<div class="info-box">Keep the client updated.</div>'
                            + '<a href="https://example.com/app"><button>Download the app</button></a>'
                            + '<table><tr><th>Plan</th><th>Traffic</th></tr><tr><td>Basic</td><td>100 GB</td></tr></table>'
                            + '<img src="http://127.0.0.1:9/missing.png" alt="Screenshot of the home page">'
                            + '<blockquote>Quoted tip</blockquote><ul><li>First</li><li>Second</li></ul></div>'
                    }
                    RichHtmlView {
                        x: 16
                        width: parent.width - 32
                        content: "# Markdown notice\n\nSome **bold**, `code` and a [link](https://example.com) :tada:.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> [!TIP]\n> The accent is `#1e88e5`.\n\nA note[^1].\n\n[^1]: Footnotes close the text."
                    }

                    ListHeader { width: parent.width; title: "Motion"; subtitle: "Cross slide, switchers, press effect, expand icon, drag lift" }
                    Flow {
                        x: 16
                        width: parent.width - 32
                        spacing: 16
                        AnimatedCrossSlide {
                            width: 150
                            crossSlideState: "showSecond"
                            first: Rectangle { implicitHeight: 40; color: Theme.primaryContainer; Text { anchors.centerIn: parent; text: "First"; color: Theme.textOnPrimaryContainer } }
                            second: Rectangle { implicitHeight: 40; color: Theme.tertiaryContainer; Text { anchors.centerIn: parent; text: "Second view"; color: Theme.textOnTertiaryContainer } }
                        }
                        FadeThroughBox {
                            width: 80; height: 40
                            key: "42 ms"
                            sourceComponent: Text { text: "42 ms"; color: Theme.primary; font: Theme.labelLarge }
                        }
                        FadeRotationScaleBox {
                            width: 40; height: 40
                            key: 1
                            sourceComponent: CommonIcon { iconName: "add"; color: Theme.primary }
                        }
                        EffectGestureDetector {
                            SettingTextCard { text: "Long press me"; pressHandler: function () {} }
                        }
                        CommonExpandIcon { expand: true; color: Theme.primary }
                        ProxyDecorator {
                            lift: 1
                            Rectangle { width: 120; height: 40; radius: 8; color: Theme.surfaceContainerHighest; Text { anchors.centerIn: parent; text: "Lifted row"; color: Theme.textOnSurface } }
                        }
                        FadeScaleEnterBox {
                            Rectangle { width: 80; height: 40; radius: 20; color: Theme.secondaryContainer; Text { anchors.centerIn: parent; text: "Pop"; color: Theme.textOnSecondaryContainer } }
                        }
                    }

                    ListHeader { width: parent.width; title: "Grid"; subtitle: "Each item at the lowest free place" }
                    Grid {
                        x: 16
                        width: parent.width - 32
                        crossAxisCount: page.wide ? 8 : 4
                        mainAxisSpacing: 8
                        crossAxisSpacing: 8
                        Repeater {
                            model: [[2, 1], [1, 2], [1, 1], [2, 1], [1, 1], [4, 1], [2, 2], [1, 1], [3, 1]]
                            GridItem {
                                required property var modelData
                                crossAxisCellCount: modelData[0]
                                mainAxisCellCount: modelData[1]
                                Rectangle {
                                    radius: 12
                                    color: Theme.secondaryContainer
                                    Text { anchors.centerIn: parent; text: parent.parent.modelData[0] + " \u00D7 " + parent.parent.modelData[1]; color: Theme.textOnSecondaryContainer; font: Theme.labelLarge }
                                }
                            }
                        }
                        GridItem {
                            crossAxisCellCount: 4
                            Text { padding: 12; text: "A wide item of its own height, four columns"; wrapMode: Text.Wrap; color: Theme.textOnSurfaceVariant; font: Theme.bodyMedium }
                        }
                    }

                    ListHeader { width: parent.width; title: "Editable grid"; subtitle: "Drag and hold over another item, or delete" }
                    SuperGrid {
                        id: gallerySuperGrid
                        x: 16
                        width: parent.width - 32
                        crossAxisCount: page.wide ? 8 : 4
                        mainAxisSpacing: 8
                        crossAxisSpacing: 8
                        gridItems: [
                            { label: "Outbound mode", icon: "device_hub", crossAxisCellCount: 4 },
                            { label: "TUN", icon: "shield", crossAxisCellCount: 2 },
                            { label: "System proxy", icon: "computer", crossAxisCellCount: 2 },
                            { label: "Traffic", icon: "timeline", crossAxisCellCount: 4 },
                            { label: "Local address", icon: "dns", crossAxisCellCount: 2 }
                        ]
                        delegate: Component {
                            CommonCard {
                                property var modelData
                                pressHandler: function () {}
                                info: ({ label: modelData.label, iconName: modelData.icon })
                                Item { implicitHeight: 40 }
                            }
                        }
                    }
                    Text { x: 16; topPadding: 4; text: "Order: " + gallerySuperGrid.items.map(function (i) { return i.label }).join(", "); color: Theme.textOnSurfaceVariant; font: Theme.bodySmall; width: parent.width - 32; wrapMode: Text.Wrap }

                    ListHeader { width: parent.width; title: "Sheets and dialogs"; subtitle: "Bottom sheets up to 600 px wide, side sheets above" }
                    Flow {
                        x: 16
                        width: parent.width - 32
                        spacing: 8
                        Button { text: "Sheet"; onClicked: Sheets.showSheet(nav, sheetContent, {}) }
                        Button { text: "Extend"; onClicked: Sheets.showExtend(nav, detailPage, { maxWidth: 400, blur: true }) }
                        Button {
                            text: "Add dialog"
                            onClicked: Modal.showCommonDialog(nav, addDialog, { title: "Add", keyField: { label: "Key", value: "" }, valueField: { label: "Value", value: "" } })
                        }
                    }
                    Component { id: addDialog; AddDialog {} }
                    Row {
                        x: 16
                        topPadding: 12
                        spacing: 12
                        Rectangle {
                            width: 200; height: 170; radius: 12; clip: true
                            color: Theme.surfaceContainerLow
                            AdaptiveSheetScaffold {
                                anchors.fill: parent
                                sheetType: "bottomSheet"
                                title: "Bottom"
                                Text { x: 16; text: "Sheet body"; color: Theme.textOnSurfaceVariant }
                            }
                        }
                        Rectangle {
                            width: page.wide ? 260 : 130; height: 170; clip: true
                            color: Theme.surfaceContainerLow
                            border.color: Theme.outlineVariant
                            AdaptiveSheetScaffold {
                                anchors.fill: parent
                                anchors.margins: 1
                                sheetType: "sideSheet"
                                title: "Side"
                                Text { x: 16; text: "Side body"; color: Theme.textOnSurfaceVariant }
                            }
                        }
                    }
                }
            }
        }
    }
}
