import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts

// One row of a settings or option list; its delegate chooses what a tap does.
QQC.ItemDelegate {
    id: row

    property string title
    property string subtitle
    property Item leading: null
    property QtObject delegate: null
    property real minVerticalPadding: 12
    property real minTileHeight: 0
    property real horizontalTitleGap: kind === "radio" ? 8 : 16
    readonly property string kind: delegate ? delegate.kind : "plain"
    property bool centerTitle: false
    signal tap()

    leftPadding: kind === "radio" ? 12 : 16
    rightPadding: kind === "switch" ? 8 : 16
    topPadding: 0
    bottomPadding: 0
    implicitHeight: Math.max(minTileHeight, content.implicitHeight + 2 * minVerticalPadding, subtitle ? 64 : 48)
    hoverEnabled: enabled
    // A tap mostly opens a page or dialog over the row, which then never
    // hears that the mouse left: its hover look goes with the tap and comes
    // back when the mouse moves over the row again.
    property bool _hoverStale: false
    readonly property bool hoverShown: hovered && !_hoverStale
    HoverHandler { onPointChanged: row._hoverStale = false }
    background: Rectangle {
        implicitHeight: row.Material.delegateHeight
        color: row.highlighted ? row.Material.listHighlightColor : "transparent"
        // Under the software renderer a ripple of a row that a page hid
        // and showed again is drawn at the window's origin: there the row
        // shows its hover and press by a plain tint.
        Ripple {
            width: parent.width
            height: parent.height
            visible: GraphicsInfo.api !== GraphicsInfo.Software
            clip: visible
            pressed: row.pressed
            anchor: row
            active: enabled && (row.down || row.visualFocus || row.hoverShown)
            color: row.Material.rippleColor
        }
        Rectangle {
            anchors.fill: parent
            visible: GraphicsInfo.api === GraphicsInfo.Software && row.enabled
                     && (row.down || row.visualFocus || row.hoverShown)
            color: row.Material.rippleColor
        }
    }

    function handleTap() {
        switch (kind) {
        case "plain": tap(); break
        case "switch": delegate.changed(!delegate.value); break
        case "radio": delegate.tap(); break
        case "options":
            Modal.showCommonDialog(row, optionsDialog, {
                title: delegate.title, options: delegate.options,
                value: delegate.value, textBuilder: delegate.textBuilder
            }).then(function (r) { row.delegate.changed(r) })
            break
        case "input":
            Modal.showCommonDialog(row, inputDialog, {
                title: delegate.title, value: delegate.value, suffixText: delegate.suffixText,
                resetValue: delegate.resetValue, validator: delegate.validator
            }).then(function (r) { row.delegate.changed(r) })
            break
        case "open":
            if (ShellState.isMobile && !delegate.forceFull) {
                container.open().then(function (r) { row.delegate.changed(r) })
            } else {
                Sheets.showExtend(row, delegate.page, {
                    maxWidth: delegate.maxWidth, blur: delegate.blur, forceFull: delegate.forceFull
                }).then(function (r) { row.delegate.changed(r) })
            }
            break
        }
    }
    onClicked: {
        _hoverStale = true
        handleTap()
    }

    // Loaded by address: the options dialog is itself made of list items.
    readonly property Component optionsDialog: kind === "options" ? Qt.createComponent("OptionsDialog.qml") : null
    readonly property Component inputDialog: kind === "input" ? Qt.createComponent("InputDialog.qml") : null

    OpenContainer {
        id: container
        source: row
        page: row.delegate && row.kind === "open" ? row.delegate.page : null
    }

    contentItem: RowLayout {
        id: content
        spacing: row.horizontalTitleGap

        QQC.RadioButton {
            id: radio
            objectName: "radio"
            visible: row.kind === "radio"
            padding: 0
            Layout.alignment: Qt.AlignVCenter
            checked: row.kind === "radio" && row.delegate.groupValue === row.delegate.value
            onClicked: {
                const wasSelected = row.delegate.groupValue === row.delegate.value
                checked = Qt.binding(function () { return row.kind === "radio" && row.delegate.groupValue === row.delegate.value })
                row.delegate.toggled(wasSelected ? undefined : row.delegate.value)
            }
        }
        Item {
            visible: !!row.leading && row.kind !== "radio"
            implicitWidth: row.leading ? row.leading.implicitWidth : 0
            implicitHeight: row.leading ? row.leading.implicitHeight : 0
            data: row.leading ? [row.leading] : []
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: row.title
                font: Theme.bodyLarge
                color: row.enabled ? Theme.textOnSurface : Theme.alpha(Theme.textOnSurface, Theme.opacity38)
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                text: row.subtitle
                font: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
        }
        CommonSwitch {
            id: toggle
            objectName: "switch"
            visible: row.kind === "switch"
            Layout.alignment: Qt.AlignVCenter
            checked: row.kind === "switch" && row.delegate.value
            onToggled: {
                const v = checked
                // The row shows its owner's value, not the flipped one.
                checked = Qt.binding(function () { return row.kind === "switch" && row.delegate.value })
                row.delegate.changed(v)
            }
        }
    }
}
