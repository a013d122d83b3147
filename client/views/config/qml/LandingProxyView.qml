import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The landing (chain) proxies: one card each, at most one enabled; every
// node of the subscription then reaches its target through it.
BaseScaffold {
    id: page
    objectName: "landingProxyView"
    title: Texts.landingProxy
    property string sheetType: "page"
    // Made for this page; it goes with the page.
    readonly property LandingProxyModel model: Views.page("landingProxies").make() as LandingProxyModel
    property var editing: null

    function openEditor(item) {
        editing = item || null
        Sheets.showExtend(page, editComponent, { maxWidth: 400, blur: true }).then(function (r) {
            if (r)
                page.model.put(r)
        })
    }
    function askDelete(id) {
        Modal.showCommonDialog(page, deleteDialog, { message: page.model.deleteQuestion(id) })
            .then(function (yes) {
                if (yes === true)
                    page.model.remove(id)
            })
    }

    Component.onCompleted: model.load()
    Component.onDestruction: Views.page("landingProxies").close()

    actions: [
        ConfigButton {
            objectName: "addLandingProxyButton"
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            kind: "tonal"
            text: Texts.add
            onClicked: page.openEditor(null)
        }
    ]

    QQC.BusyIndicator {
        anchors.centerIn: parent
        visible: !page.model.loaded
        running: visible
    }

    Column {
        objectName: "landingProxyEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        visible: page.model.loaded && page.model.items.length === 0
        CommonIcon { anchors.horizontalCenter: parent.horizontalCenter; iconName: "swap_horiz"; size: 64 }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: Texts.landingProxyNoItems
            font: Theme.titleMedium
            color: Theme.textOnSurface
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: Texts.landingProxyAddHint
            font: Theme.bodySmall
            color: Theme.textOnSurfaceVariant
            wrapMode: Text.Wrap
        }
    }

    ListView {
        objectName: "landingProxyList"
        anchors.fill: parent
        anchors.margins: 16
        visible: page.model.loaded && page.model.items.length > 0
        clip: true
        spacing: 12
        model: page.model.items
        QQC.ScrollBar.vertical: CommonScrollBar {}
        header: Item {
          width: ListView.view.width
          height: infoBox.height + 12
          Rectangle {
            id: infoBox
            objectName: "landingProxyInfo"
            width: parent.width
            height: info.implicitHeight + 24
            radius: 12
            color: "#1A2196F3"
            Row {
                x: 12
                y: 12
                spacing: 8
                CommonIcon { iconName: "info"; size: 20; color: "#1E88E5" }
                Text {
                    id: info
                    width: page.width - 32 - 24 - 28
                    text: Texts.landingProxyInfo
                    font: Theme.bodySmall
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                }
            }
          }
        }
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            objectName: "landingProxy_" + index
            readonly property bool active: modelData.active
            width: ListView.view.width
            height: body.implicitHeight + 24
            y: 12
            radius: 14
            color: Theme.surfaceContainerLow
            border.width: active ? 2 : 1
            border.color: active ? Theme.primary : Theme.outlineVariant
            Column {
                id: body
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 10
                Item {
                    width: parent.width
                    height: Math.max(48, texts.implicitHeight)
                    CommonIcon {
                        id: lead
                        anchors.verticalCenter: parent.verticalCenter
                        iconName: card.active ? "link" : "link_off"
                        color: card.active ? Theme.primary : Theme.outline
                    }
                    Column {
                        id: texts
                        anchors.left: lead.right
                        anchors.leftMargin: 12
                        anchors.right: tail.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            objectName: "landingProxyTitle"
                            width: parent.width
                            text: card.modelData.title
                            font.pixelSize: Theme.titleMedium.pixelSize
                            font.weight: Font.DemiBold
                            color: card.active ? Theme.primary : Theme.textOnSurface
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "landingProxySubtitle"
                            width: parent.width
                            text: card.modelData.subtitle
                            font: Theme.bodySmall
                            color: Theme.textOnSurfaceVariant
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                    Row {
                        id: tail
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Rectangle {
                            objectName: "landingProxyInUse"
                            visible: card.active
                            anchors.verticalCenter: parent.verticalCenter
                            width: inUse.implicitWidth + 16
                            height: 24
                            radius: 12
                            color: Theme.primaryContainer
                            Text { id: inUse; anchors.centerIn: parent; text: Texts.landingProxyInUse; font: Theme.labelSmall; color: Theme.textOnPrimaryContainer }
                        }
                        IconButton {
                            objectName: "landingProxyMenuButton"
                            iconName: "more_vert"
                            onClicked: menu.popup()
                            QQC.Menu {
                                id: menu
                                QQC.MenuItem { text: Texts.edit; onTriggered: page.openEditor(card.modelData) }
                                QQC.MenuItem {
                                    id: del
                                    text: Texts.delete
                                    onTriggered: page.askDelete(card.modelData.id)
                                    contentItem: Text { text: del.text; font: del.font; color: Theme.error; verticalAlignment: Text.AlignVCenter; leftPadding: 12 }
                                }
                            }
                        }
                    }
                }
                ConfigButton {
                    objectName: "landingProxyToggle"
                    width: parent.width
                    kind: card.active ? "outlined" : "filled"
                    iconName: card.active ? "close" : "rocket"
                    text: card.active ? Texts.landingProxyDisable : Texts.landingProxyEnable
                    onClicked: page.model.activate(card.modelData.id)
                }
            }
        }
    }

    Component {
        id: editComponent
        LandingProxyEditPage { model: page.model; item: page.editing }
    }
    Component { id: deleteDialog; LandingDeleteDialog {} }
}
