import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The ports dialog: the mixed port, and with the extra section open the
// port, SOCKS, redirect and transparent-proxy ports. The fields take the
// patch's ports once, when it opens. Submit (or Enter) writes all five in
// one copy once the shown fields pass; Reset asks, then writes the defaults.
CommonDialog {
    id: dialog
    objectName: "portDialog"
    title: Texts.port

    property bool extraOpen: false
    // Read once: the fields do not follow the patch while the dialog is open.
    property var texts: Views.settings.portTexts()
    property var touched: [false, false, false, false, false]
    property bool submitted: false
    readonly property var labels: Views.settings.portLabels()

    function errorFor(i) {
        if (!submitted && !touched[i])
            return ""
        return Views.settings.portError(i, texts)
    }
    function setText(i, t) {
        if (texts[i] === t)
            return
        const next = texts.slice()
        next[i] = t
        texts = next
        const tt = touched.slice()
        tt[i] = true
        touched = tt
    }
    function _handleMore() { extraOpen = !extraOpen }
    function _handleUpdate() {
        submitted = true
        if (Views.settings.submitPorts(texts, extraOpen))
            closeWith(true)
    }
    function _handleReset() {
        Modal.showCommonDialog(dialog.contentItem, messageDialog, { message: Texts.resetTip }).then(function (yes) {
            if (yes !== true)
                return
            Views.settings.resetPorts()
            if (dialog.visible)
                dialog.close()
        })
    }

    Column {
        width: parent.width
        Repeater { model: [0]; delegate: portField }
        Item {
            objectName: "extraSection"
            width: parent.width
            height: dialog.extraOpen ? extra.implicitHeight : 0
            clip: true
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
            Column {
                id: extra
                width: parent.width
                Repeater { model: [1, 2, 3, 4]; delegate: portField }
            }
        }
    }

    // One port: its label, its field and the message under it.
    Component {
        id: portField
        Column {
            id: pf
            required property int modelData
            width: parent ? parent.width : 0
            spacing: 4
            bottomPadding: 8
            Text {
                text: dialog.labels[pf.modelData]
                color: Theme.textOnSurfaceVariant
                font: Theme.labelLarge
            }
            QQC.TextField {
                objectName: "portField" + pf.modelData
                width: parent.width
                placeholderText: dialog.labels[pf.modelData]
                inputMethodHints: Qt.ImhDigitsOnly
                Component.onCompleted: text = dialog.texts[pf.modelData]
                onTextEdited: dialog.setText(pf.modelData, text)
                onAccepted: dialog._handleUpdate()
            }
            Text {
                objectName: "portError" + pf.modelData
                readonly property string message: dialog.errorFor(pf.modelData)
                visible: message !== ""
                text: message
                width: parent.width
                wrapMode: Text.Wrap
                color: Theme.error
                font: Theme.bodySmall
            }
        }
    }

    actions: [
        RowLayout {
            width: dialog.width - 32
            IconButton {
                objectName: "moreButton"
                icon.source: ""
                onClicked: dialog._handleMore()
                CommonExpandIcon { anchors.centerIn: parent; expand: dialog.extraOpen }
            }
            Item { Layout.fillWidth: true }
            QQC.Button {
                objectName: "resetButton"
                flat: true
                text: Texts.reset
                onClicked: dialog._handleReset()
            }
            QQC.Button {
                objectName: "submitButton"
                flat: true
                text: Texts.submit
                onClicked: dialog._handleUpdate()
            }
        }
    ]

    Component { id: messageDialog; ShowMessageDialog {} }
}
