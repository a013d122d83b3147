import QtQuick
// The kit has a Grid of its own; the positioner is named through this.
import QtQuick as QQ
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The theme page: mode, primary colours with their scheme variant, pure
// black and the text scale. Each control writes one part of the theme.
BaseScaffold {
    id: themePage
    objectName: "themeView"
    title: Texts.theme
    property string sheetType
    readonly property var look: Views.appearance
    readonly property var theme: Views.tools.theme
    // The colour marked for deletion; "" outside delete mode.
    property string marked: ""
    readonly property bool deleting: marked !== ""

    function ask(text) {
        return Modal.showCommonDialog(themePage, messageDialog, { title: Texts.tip, body: text })
            .then(function (r) { return r === true })
    }
    function chooseVariant() {
        Modal.showCommonDialog(themePage, variantDialog, {
            title: Texts.colorSchemes, options: look.schemeVariants, value: look.schemeVariant,
            textBuilder: function (v) { return Texts.text(v + "Scheme") }
        }).then(function (v) { if (v !== undefined && v !== null) themePage.look.setSchemeVariant(v) })
    }
    function addColor() {
        Modal.showCommonDialog(themePage, paletteDialog, {}).then(function (c) {
            if (c !== undefined && c !== null) themePage.theme.addColor(c)
        })
    }
    function deleteMarked() {
        const c = marked
        ask(Texts.deleteTip(Texts.colorSchemes)).then(function (yes) {
            if (!yes) return
            themePage.theme.deleteColor(c)
            themePage.marked = ""
        })
    }
    function resetColors() {
        ask(Texts.resetTip).then(function (yes) { if (yes) themePage.theme.resetColors() })
    }

    Component { id: messageDialog; SettingsMessageDialog {} }
    Component { id: variantDialog; OptionsDialog {} }
    Component { id: paletteDialog; PaletteDialog {} }

    // In delete mode a close request (back, a press outside the sheet, Esc)
    // only leaves it.
    CommonPopScope {
        popCheck: function () {
            if (!themePage.deleting) return true
            themePage.marked = ""
            return false
        }
    }

    // A compact filled button (tonal: in the secondary container colours).
    component PillButton: Rectangle {
        id: pill
        property alias text: pillText.text
        property bool tonal: false
        signal clicked()
        implicitWidth: pillText.implicitWidth + 24
        implicitHeight: 32
        radius: 16
        color: tonal ? Theme.secondaryContainer : Theme.primary
        Text {
            id: pillText
            anchors.centerIn: parent
            font: Theme.labelLarge
            color: pill.tonal ? Theme.textOnSecondaryContainer : Theme.textOnPrimary
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: pill.clicked() }
    }

    component SectionCard: Rectangle {
        id: card
        default property alias content: inner.data
        property string label
        property string glyph
        property alias headerActions: actionsRow.data
        width: parent ? parent.width : 0
        implicitHeight: inner.implicitHeight + header.height + 16
        radius: 14
        color: Theme.surfaceContainer
        RowLayout {
            id: header
            x: 16; y: 8
            width: parent.width - 32
            height: 40
            Text { text: card.glyph; font.pixelSize: 16; color: Theme.textOnSurfaceVariant }
            Text {
                Layout.fillWidth: true
                text: card.label
                font: Theme.titleSmall
                color: Theme.textOnSurface
                elide: Text.ElideRight
            }
            Row { id: actionsRow; spacing: 8 }
        }
        Column {
            id: inner
            x: 16
            y: header.y + header.height + 4
            width: parent.width - 32
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: body.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: body
            x: 16
            y: 8
            width: flick.width - 32
            spacing: 16

            // ---- theme mode
            SectionCard {
                objectName: "themeModeItem"
                label: Texts.themeMode
                glyph: "\u2600"
                Row {
                    id: modes
                    width: parent.width
                    height: 56 + 12
                    spacing: 16
                    Repeater {
                        model: [{ mode: "system", glyph: "\u{1F317}", key: "auto" },
                                { mode: "light", glyph: "\u2600", key: "light" },
                                { mode: "dark", glyph: "\u263E", key: "dark" }]
                        delegate: CommonCard {
                            required property var modelData
                            objectName: "mode_" + modelData.mode
                            width: (modes.width - 32) / 3
                            height: 56
                            isSelected: themePage.look.themeMode === modelData.mode
                            pressHandler: function () { themePage.look.setThemeMode(modelData.mode) }
                            Item {
                                width: parent.width
                                height: 56
                            Row {
                                anchors.centerIn: parent
                                spacing: 6
                                Text { text: modelData.glyph; font.pixelSize: 16; color: Theme.textOnSurface; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    text: Texts.text(modelData.key)
                                    font: Theme.labelLarge
                                    color: Theme.textOnSurface
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            }
                        }
                    }
                }
            }

            // ---- primary colours
            SectionCard {
                objectName: "primaryColorItem"
                label: Texts.themeColor
                glyph: "\u25D0"
                headerActions: [
                    PillButton {
                        objectName: "variantButton"
                        visible: !themePage.deleting
                        text: Texts.text(themePage.look.schemeVariant + "Scheme")
                        onClicked: themePage.chooseVariant()
                    },
                    PillButton {
                        objectName: "resetColorsButton"
                        visible: !themePage.deleting && !themePage.theme.colorsAtDefaults
                        tonal: true
                        text: "\u21BA"
                        onClicked: themePage.resetColors()
                    },
                    PillButton {
                        objectName: "cancelDeleteButton"
                        visible: themePage.deleting
                        text: Texts.cancel
                        onClicked: themePage.marked = ""
                    }
                ]
                QQ.Grid {
                    id: grid
                    objectName: "colorGrid"
                    readonly property int cols: Math.max(3, Math.ceil(width / 96))
                    readonly property real side: (width - 16 * (cols - 1)) / cols
                    width: parent.width
                    columns: cols
                    spacing: 16
                    bottomPadding: 8
                    Repeater {
                        model: [""].concat(themePage.look.primaryColors)
                        delegate: Item {
                            id: tile
                            required property var modelData
                            required property int index
                            objectName: "colorTile"
                            readonly property string colour: modelData
                            readonly property bool selected: colour === "" ? themePage.look.primaryColor === undefined
                                                                           : colour === themePage.look.primaryColor
                            width: grid.side
                            height: grid.side
                            ColorSchemeBox {
                                anchors.fill: parent
                                primaryColor: tile.colour === "" ? undefined : tile.colour
                                accentColor: themePage.theme.accentColor
                                isSelected: tile.selected
                                pressHandler: function () {
                                    themePage.marked = ""
                                    themePage.look.setPrimaryColor(tile.colour)
                                }
                                longPressHandler: function () { themePage.marked = tile.colour }
                            }
                            QQC.RoundButton {
                                objectName: "deleteColorButton"
                                visible: themePage.deleting && tile.colour !== "" && tile.colour === themePage.marked
                                anchors.centerIn: parent
                                width: 40; height: 40
                                text: "\u{1F5D1}"
                                onClicked: themePage.deleteMarked()
                            }
                        }
                    }
                    Item {
                        objectName: "addColorTile"
                        visible: !themePage.deleting
                        width: grid.side
                        height: grid.side
                        QQC.RoundButton {
                            anchors.centerIn: parent
                            width: Math.min(56, parent.width)
                            height: width
                            text: "+"
                            font.pixelSize: 28
                            onClicked: themePage.addColor()
                        }
                    }
                }
            }

            // ---- pure black
            Rectangle {
                width: parent.width
                implicitHeight: pureBlack.implicitHeight
                radius: 14
                color: Theme.surfaceContainer
                ListItem {
                    id: pureBlack
                    objectName: "pureBlackItem"
                    width: parent.width
                    title: Texts.pureBlackMode
                    leading: SettingsGlyph { glyph: "\u25D1" }
                    delegate: SwitchDelegate {
                        value: themePage.look.pureBlack
                        onChanged: (v) => themePage.look.setPureBlack(v)
                    }
                }
            }

            // ---- text scale
            Rectangle {
                width: parent.width
                implicitHeight: scaleColumn.implicitHeight + 8
                radius: 14
                color: Theme.surfaceContainer
                Column {
                    id: scaleColumn
                    width: parent.width
                    ListItem {
                        objectName: "textScaleItem"
                        width: parent.width
                        title: Texts.textScale
                        leading: SettingsGlyph { glyph: "Aa" }
                        delegate: SwitchDelegate {
                            value: themePage.theme.textScaleEnabled
                            onChanged: (v) => themePage.theme.setTextScaleEnabled(v)
                        }
                    }
                    RowLayout {
                        x: 16
                        width: parent.width - 32
                        spacing: 32
                        DisabledMask {
                            Layout.fillWidth: true
                            implicitHeight: 44
                            disabled: !themePage.theme.textScaleEnabled
                            ActivateBox {
                                anchors.fill: parent
                                active: themePage.theme.textScaleEnabled
                                QQC.Slider {
                                    id: slider
                                    objectName: "textScaleSlider"
                                    anchors.fill: parent
                                    from: themePage.theme.minTextScale
                                    to: themePage.theme.maxTextScale
                                    value: themePage.theme.textScale
                                    onMoved: themePage.theme.setTextScale(value)
                                }
                            }
                        }
                        Text {
                            objectName: "textScalePercent"
                            text: themePage.theme.textScalePercent
                            font: Theme.labelLarge
                            color: Theme.textOnSurface
                        }
                    }
                }
            }
        }
    }
}
