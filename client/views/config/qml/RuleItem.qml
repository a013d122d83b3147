import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.Views.Models

// One added rule: kind and content on the left, the target coloured by its
// validity on the right, a check box at the end. A long press drags it to
// another place.
Item {
    id: item
    // The rules page's model.
    required property RulesModel rulesModel
    property var rule: ({})
    property int position: 0
    property int count: 1
    property bool selected: false
    property bool selecting: false
    readonly property bool invalid: rule.tone === "invalid"
    readonly property color targetColor: rule.tone === "match" ? Theme.tertiary
                                       : rule.tone === "invalid" ? Theme.error
                                       : item.rulesModel.toneColor(rule.tone, Theme.primary)
    signal toggled()
    signal edit()
    signal info()
    signal moved(int to)

    height: 64
    z: drag.active ? 10 : 0

    function handleTap() {
        if (selecting)
            toggled()
        else
            edit()
    }

    Rectangle {
        id: card
        width: parent.width - 32
        x: 16
        height: parent.height - 4
        radius: 12
        color: item.selected ? Theme.secondaryContainer : Theme.surfaceContainer
        border.width: drag.active ? 1 : 0
        border.color: Theme.primary

        MouseArea {
            id: drag
            property bool active: false
            property real startY: 0
            anchors.fill: parent
            onClicked: if (!active) item.handleTap()
            onPressAndHold: function (mouse) {
                active = true
                startY = mouse.y
            }
            onPositionChanged: function (mouse) {
                if (active)
                    card.y = Math.max(-item.position * item.height,
                                      Math.min((item.count - 1 - item.position) * item.height, mouse.y - startY + card.y))
            }
            onReleased: {
                if (!active)
                    return
                const to = Math.max(0, Math.min(item.count - 1, item.position + Math.round(card.y / item.height)))
                active = false
                card.y = 0
                if (to !== item.position)
                    item.moved(to)
            }
            onCanceled: { active = false; card.y = 0 }
        }

        Column {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: trailing.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: item.rule.name || ""
                font.family: "JetBrains Mono"
                font.pixelSize: Theme.bodyMedium.pixelSize
                color: item.invalid ? Theme.error : Theme.textOnSurface
                elide: Text.ElideRight
            }
            Text {
                objectName: "ruleDetail"
                width: parent.width
                text: item.rule.detail || ""
                font: Theme.bodySmall
                color: item.invalid ? Theme.error : Theme.textOnSurface
                opacity: 0.6
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Row {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            IconButton {
                objectName: "ruleInfoButton"
                visible: item.invalid
                iconName: "info"
                onClicked: item.info()
            }
            Text {
                objectName: "ruleTargetText"
                anchors.verticalCenter: parent.verticalCenter
                visible: text !== ""
                text: item.rule.target || ""
                font.family: "JetBrains Mono"
                font.pixelSize: Theme.bodyMedium.pixelSize
                color: item.targetColor
                width: Math.min(implicitWidth, card.width * 0.35)
                elide: Text.ElideRight
            }
            CommonCheckBox {
                anchors.verticalCenter: parent.verticalCenter
                value: item.selected
                changeHandler: function () { item.toggled() }
            }
        }
    }
}
