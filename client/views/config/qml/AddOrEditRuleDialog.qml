import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Adds or edits one rule: the kind (from the added-rule kinds), the content,
// the target (DIRECT, REJECT, MATCH or typed) and, for kinds that take them,
// the source-IP and no-resolve options. The fields are checked on Confirm
// only. Closes with {id, type, content, target, src, noResolve}.
CommonDialog {
    id: dialog
    objectName: "ruleDialog"
    // The rules page's model, for the kinds, targets and checks.
    required property RulesModel rulesModel
    property var rule: null
    property string type: ""
    property bool src: false
    property bool noResolve: false
    property string contentError: ""
    property string targetError: ""
    readonly property bool hasParams: dialog.rulesModel.hasParams(type)
    readonly property alias contentText: contentField.text
    readonly property alias targetText: targetField.editText

    title: rule ? Texts.editRule : Texts.addRule

    function fill() {
        const r = dialog.rule
        type = r ? r.type : dialog.rulesModel.actionTypes[0]
        contentField.text = r ? (r.content || "") : ""
        targetField.editText = r ? (r.target || "") : dialog.rulesModel.targets[0]
        src = r ? !!r.src : false
        noResolve = r ? !!r.noResolve : false
        contentError = ""
        targetError = ""
    }
    function submit() {
        const e = dialog.rulesModel.formErrors(contentField.text, targetField.editText)
        contentError = e.content
        targetError = e.target
        if (!e.ok)
            return
        closeWith({ id: rule ? rule.id : "-1", type: type, content: contentField.text,
                    target: targetField.editText, src: src, noResolve: noResolve })
    }
    function chooseType() {
        Modal.showCommonDialog(dialog, optionsDialog, {
            title: Texts.ruleName, options: dialog.rulesModel.actionTypes, value: dialog.type
        }, { blur: false }).then(function (t) {
            if (t)
                dialog.type = t
        })
    }

    onRuleChanged: fill()
    Component.onCompleted: fill()

    actions: [
        QQC.Button {
            objectName: "ruleConfirm"
            flat: true
            text: Texts.confirm
            onClicked: dialog.submit()
        }
    ]

    Column {
        width: parent.width
        leftPadding: 24
        rightPadding: 24
        spacing: 12
        readonly property real inner: width - leftPadding - rightPadding
        ConfigButton {
            objectName: "ruleTypeButton"
            kind: "tonal"
            text: dialog.type
            onClicked: dialog.chooseType()
        }
        QQC.TextField {
            id: contentField
            objectName: "ruleContentField"
            width: parent.inner
            placeholderText: Texts.content
            onAccepted: dialog.submit()
        }
        Text {
            objectName: "ruleContentError"
            visible: dialog.contentError !== ""
            text: dialog.contentError
            color: Theme.error
            font: Theme.bodySmall
        }
        QQC.ComboBox {
            id: targetField
            objectName: "ruleTargetField"
            width: parent.inner
            editable: true
            model: dialog.rulesModel.targets
        }
        Text {
            objectName: "ruleTargetError"
            visible: dialog.targetError !== ""
            text: dialog.targetError
            color: Theme.error
            font: Theme.bodySmall
        }
        Row {
            objectName: "ruleOptions"
            visible: dialog.hasParams
            spacing: 8
            ConfigToggleCard {
                objectName: "ruleSrcCard"
                width: (parent.parent.inner - 8) / 2
                text: Texts.sourceIp
                checked: dialog.src
                onClicked: dialog.src = !dialog.src
            }
            ConfigToggleCard {
                objectName: "ruleNoResolveCard"
                width: (parent.parent.inner - 8) / 2
                text: Texts.noResolve
                checked: dialog.noResolve
                onClicked: dialog.noResolve = !dialog.noResolve
            }
        }
    }

    Component { id: optionsDialog; OptionsDialog {} }
}
