import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The override scripts: one card each, the one applied to the subscription
// profile marked; new and stored scripts open in the code editor.
BaseScaffold {
    id: page
    objectName: "scriptsView"
    title: Texts.script
    property string sheetType: "page"
    // Made for this page; it goes with the page.
    readonly property ScriptsModel model: Views.page("scripts").make() as ScriptsModel
    readonly property bool selecting: model.selectedId !== ""
    // What the open editor was given: {id, title, text}.
    property var editing: null
    property var editorRoute: null

    function toEditor(id) {
        editing = model.editorFor(id || "")
        Sheets.showExtend(page, editorComponent, { maxWidth: 600, blur: true })
    }
    // The editor's back request: true closes it.
    function editorPop(title, text) {
        if (text === page.editing.text)
            return true
        return Modal.showCommonDialog(page, messageDialog, { title: Texts.tip, message: Texts.saveChanges })
            .then(function (yes) {
                if (yes !== true)
                    return true
                page.editorSave(title, text)
                return false
            })
    }
    function editorSave(title, text) {
        const r = model.save(title, text, page.editing.id)
        if (r !== "needName")
            return
        Modal.showCommonDialog(page, nameDialog, {
            title: Texts.save, value: "", hintText: Texts.pleaseEnterScriptName,
            validator: function (t) { return page.model.nameError(t) }
        }).then(function (name) {
            page.model.finishSave(name || "")
        })
    }
    function deleteSelected() {
        const id = model.selectedId
        Modal.showCommonDialog(page, messageDialog, { title: Texts.tip, message: Texts.deleteTip(Texts.script) })
            .then(function (yes) {
                if (yes === true)
                    page.model.deleteScript(id)
            })
    }

    Component.onCompleted: model.open()
    Component.onDestruction: Views.page("scripts").close()

    Connections {
        target: page.model
        function onSaved() {
            if (page.editorRoute)
                page.editorRoute.closeWith(undefined)
        }
        function onMessage(text) { status.show(text) }
    }

    actions: [
        IconButton {
            objectName: "deleteScriptButton"
            visible: page.selecting
            iconName: "delete"
            onClicked: page.deleteSelected()
        },
        ConfigButton {
            objectName: "editScriptButton"
            visible: page.selecting
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            text: Texts.edit
            onClicked: page.toEditor(page.model.selectedId)
        },
        ConfigButton {
            objectName: "addScriptButton"
            visible: !page.selecting
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            kind: "tonal"
            text: Texts.add
            onClicked: page.toEditor("")
        }
    ]

    CommonPopScope {
        popCheck: function () { return page.model.back() }
    }

    NullStatus {
        objectName: "scriptsEmpty"
        anchors.fill: parent
        visible: page.model.scripts.length === 0
        label: Texts.nullTip(Texts.script)
        illustration: ScriptEmptyIllustration {}
    }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        visible: page.model.scripts.length > 0
        clip: true
        spacing: 8
        model: page.model.scripts
        QQC.ScrollBar.vertical: CommonScrollBar {}
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            objectName: "script_" + index
            width: ListView.view.width
            height: column.implicitHeight + 24
            radius: 14
            color: Theme.surfaceContainer
            Column {
                id: column
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 10
                Item {
                    width: parent.width
                    height: Math.max(label.implicitHeight, badge.height)
                    Text {
                        id: label
                        anchors.left: parent.left
                        anchors.right: badge.visible ? badge.left : parent.right
                        anchors.rightMargin: 8
                        text: card.modelData.label
                        font: Theme.titleMedium
                        color: Theme.textOnSurface
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                    }
                    Rectangle {
                        id: badge
                        objectName: "appliedBadge"
                        visible: card.modelData.applied
                        anchors.right: parent.right
                        width: badgeRow.implicitWidth + 16
                        height: 28
                        radius: 14
                        color: Theme.primaryContainer
                        Row {
                            id: badgeRow
                            anchors.centerIn: parent
                            spacing: 4
                            CommonIcon { iconName: "check"; size: 16; color: Theme.textOnPrimaryContainer; anchors.verticalCenter: parent.verticalCenter }
                            Text { text: Texts.applied; font: Theme.labelMedium; color: Theme.textOnPrimaryContainer; anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                    TapHandler { onTapped: page.model.select(card.modelData.id) }
                }
                Row {
                    spacing: 8
                    ConfigButton {
                        objectName: "removeApplicationButton"
                        visible: card.modelData.applied
                        kind: "outlined"
                        iconName: "cancel"
                        text: Texts.removeApplication
                        onClicked: page.model.removeApplication()
                    }
                    ConfigButton {
                        objectName: "applyButton"
                        visible: !card.modelData.applied
                        iconName: "rocket"
                        text: Texts.applyToSubscription
                        width: Math.min(implicitWidth, column.width - 56)
                        onClicked: page.model.apply(card.modelData.id)
                    }
                    IconButton {
                        objectName: "editScript"
                        iconName: "edit"
                        onClicked: page.toEditor(card.modelData.id)
                    }
                }
            }
        }
    }

    StatusNote { id: status; objectName: "scriptsStatus" }

    Component {
        id: editorComponent
        EditorPage {
            model: page.model
            initialTitle: page.editing ? page.editing.title : ""
            initialText: page.editing ? page.editing.text : ""
            languages: ["javaScript"]
            onSave: function (title, text) { page.editorSave(title, text) }
            onPop: function (title, text) { return page.editorPop(title, text) }
            onRouteChanged: page.editorRoute = route
            Component.onCompleted: page.editorRoute = route
        }
    }
    Component { id: messageDialog; ShowMessageDialog {} }
    Component { id: nameDialog; InputDialog {} }
}
