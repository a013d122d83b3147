import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The global added rules (reorderable by a long-press drag, selectable,
// edited in AddOrEditRuleDialog) and, read-only, the current profile's own
// rule lines as the core reads them.
BaseScaffold {
    id: page
    objectName: "addedRulesView"
    title: Texts.addedRules
    property string sheetType: "page"
    // Made for this page; it goes with the page.
    readonly property RulesModel model: Views.page("rules").make() as RulesModel
    readonly property bool selecting: model.selecting

    function addOrUpdate(rule) {
        Modal.showCommonDialog(page, ruleDialog, { rule: rule || null }).then(function (r) {
            if (r)
                page.model.put(r)
        })
    }
    function deleteSelected() {
        Modal.showCommonDialog(page, messageDialog, { title: Texts.tip, message: Texts.deleteMultipTip(Texts.rule) })
            .then(function (yes) {
                if (yes === true)
                    page.model.deleteSelected()
            })
    }
    function showInvalid(id) {
        Modal.showCommonDialog(page, messageDialog, { title: Texts.tip, message: page.model.invalidText(id) })
    }

    Component.onCompleted: model.open()
    Component.onDestruction: Views.page("rules").close()

    actions: [
        IconButton {
            objectName: "deleteRulesButton"
            visible: page.selecting
            iconName: "delete"
            onClicked: page.deleteSelected()
        },
        ConfigButton {
            objectName: "selectAllRulesButton"
            visible: page.selecting
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            text: Texts.selectAll
            onClicked: page.model.selectAll()
        },
        ConfigButton {
            objectName: "addRuleButton"
            visible: !page.selecting
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            kind: "tonal"
            text: Texts.add
            onClicked: page.addOrUpdate(null)
        }
    ]

    CommonPopScope {
        popCheck: function () { return page.model.back() }
    }

    ListView {
        id: list
        objectName: "originRulesList"
        anchors.fill: parent
        clip: true
        bottomMargin: 16
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}
        model: page.model.originLoading ? [] : page.model.originRules
        header: Column {
            width: list.width
            ListHeader {
                objectName: "addedRulesHeader"
                width: parent.width
                visible: rules.count > 0
                title: Texts.addedRules
            }
            Item {
                id: rulesBox
                width: parent.width
                height: rules.count * 64
                Repeater {
                    id: rules
                    model: page.model.rules
                    delegate: RuleItem {
                        required property var modelData
                        required property int index
                        objectName: "rule_" + index
                        y: index * 64
                        width: rulesBox.width
                        rulesModel: page.model
                        rule: modelData
                        position: index
                        count: rules.count
                        selected: page.model.selected.indexOf(modelData.id) >= 0
                        selecting: page.selecting
                        onToggled: page.model.toggle(modelData.id)
                        onEdit: page.addOrUpdate(modelData)
                        onInfo: page.showInvalid(modelData.id)
                        onMoved: function (to) { page.model.move(index, to) }
                    }
                }
            }
            Row {
                width: parent.width
                height: 48
                leftPadding: 16
                spacing: 8
                Text {
                    objectName: "originRulesHeading"
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.getOriginRules
                    font: Theme.titleMedium
                    color: Theme.textOnSurface
                }
                QQC.BusyIndicator {
                    objectName: "originRulesLoading"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: page.model.originLoading
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                }
                Text {
                    objectName: "originRulesCount"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !page.model.originLoading && page.model.originRules.length > 0
                    text: String(page.model.originRules.length)
                    font: Theme.bodyMedium
                    color: Theme.textOnSurfaceVariant
                }
            }
            Text {
                objectName: "originRulesEmpty"
                visible: !page.model.originLoading && page.model.originRules.length === 0
                width: parent.width
                leftPadding: 16
                rightPadding: 16
                topPadding: 8
                text: Texts.nullTip(Texts.rule)
                font: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        delegate: Item {
            required property string modelData
            width: list.width
            height: line.implicitHeight + 8
            Rectangle {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.bottomMargin: 8
                radius: 8
                color: Theme.surfaceContainer
                Text {
                    id: line
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    padding: 10
                    text: modelData
                    font.family: "JetBrains Mono"
                    font.pixelSize: Theme.bodySmall.pixelSize
                    color: Theme.textOnSurface
                    wrapMode: Text.WrapAnywhere
                }
            }
        }
    }

    Component { id: ruleDialog; AddOrEditRuleDialog { rulesModel: page.model } }
    Component { id: messageDialog; ShowMessageDialog {} }
}
