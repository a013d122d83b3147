import QtQuick
// The kit has a Grid of its own; the positioner is named through this.
import QtQuick as QQ
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The theme button: mode, pure black, primary colour and scheme variant.
IconButton {
    id: button
    objectName: "themePicker"
    readonly property var appearance: Views.appearance
    text: "\u{1F3A8}"
    font.pixelSize: 16
    QQC.ToolTip.visible: hovered
    QQC.ToolTip.text: Texts.themeMode
    // The menu and the colour swatches are made when first shown: laid out
    // while closed they load faces (the bold check mark) for nothing on screen.
    property QQC.Menu menu: null
    onClicked: {
        if (!menu) menu = menuComponent.createObject(button)
        menu.open()
    }

    Rectangle {
        visible: button.appearance.themeMode !== "system"
        width: 8; height: 8; radius: 4
        color: button.appearance.themeMode === "light" ? "#FFB300" : "#3F51B5"
        anchors.right: parent.right; anchors.bottom: parent.bottom
        anchors.margins: 8
    }

    component ModeItem: QQC.MenuItem {
        property string mode
        readonly property bool marked: button.appearance.themeMode === mode
        font.bold: marked
        text: label + (marked ? "   \u2713" : "")
        property string label
        onTriggered: button.appearance.setThemeMode(mode)
    }

    Component {
        id: menuComponent
        QQC.Menu {
            parent: button
            y: button.height
            ModeItem { mode: "system"; label: Texts.text("auto") }
            ModeItem { mode: "light"; label: Texts.light }
            ModeItem { mode: "dark"; label: Texts.dark }
            QQC.MenuSeparator {}
            QQC.MenuItem {
                text: Texts.pureBlackMode
                checkable: true
                checked: button.appearance.pureBlack
                onTriggered: button.appearance.togglePureBlack()
            }
            QQC.MenuSeparator {}
            QQC.MenuItem {
                text: Texts.themeColor
                rightPadding: 40
                onTriggered: colorDialog.open()
                // The primary colour in force.
                Rectangle {
                    objectName: "themeColorSwatch"
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16; height: 16; radius: 8
                    color: Theme.primary
                    border.color: Theme.outlineVariant
                }
            }
            QQC.MenuSeparator {}
            QQC.MenuItem {
                text: Texts.colorSchemes + "   " + Texts.text(button.appearance.schemeVariant + "Scheme")
                onTriggered: variantDialog.open()
            }
        }
    }

    ModalDialog {
        id: colorDialog
        objectName: "themeColorDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.themeColor
        footer: DialogActions { dialog: colorDialog; confirm: false; cancel: true }
        Loader {
            active: colorDialog.visible
            sourceComponent: ColumnLayout {
                spacing: 12
                Text { text: Texts.themeDesc; color: Theme.textOnSurfaceVariant; font: Theme.bodyMedium }
                QQ.Grid {
                    columns: (colorDialog.parent && colorDialog.parent.width > 600) ? 8 : 4
                    spacing: 12
                    Repeater {
                        model: [""].concat(button.appearance.primaryColors)
                        Rectangle {
                            required property var modelData
                            readonly property bool marked: (modelData === "" && button.appearance.primaryColor === undefined)
                                || modelData === button.appearance.primaryColor
                            width: 40; height: 40; radius: 20
                            color: modelData === "" ? Theme.primary : modelData
                            border.width: marked ? 3 : 0
                            border.color: Theme.textOnSurface
                            Behavior on border.width { NumberAnimation { duration: 150 } }
                            Text { anchors.centerIn: parent; visible: parent.marked; text: "\u2713"; color: "white"; font.bold: true }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: { button.appearance.setPrimaryColor(parent.modelData); colorDialog.close() }
                            }
                        }
                    }
                }
            }
        }
    }

    ModalDialog {
        id: variantDialog
        objectName: "schemeVariantDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        title: Texts.colorSchemes
        footer: DialogActions { dialog: variantDialog; confirm: false; cancel: true }
        ListView {
            implicitWidth: 260
            implicitHeight: contentHeight
            model: button.appearance.schemeVariants
            delegate: QQC.RadioDelegate {
                required property string modelData
                width: 260
                text: Texts.text(modelData + "Scheme")
                checked: modelData === button.appearance.schemeVariant
                onClicked: { button.appearance.setSchemeVariant(modelData); variantDialog.close() }
            }
        }
    }
}
