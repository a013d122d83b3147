import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The GEO data files: size and age, download address, and the two chips
// that change the address and download the file again.
BaseScaffold {
    id: resPage
    objectName: "resourcesView"
    title: Texts.resources
    property string sheetType
    readonly property var model: Views.tools.resources

    Component.onCompleted: model.refresh()

    function editUrl(index, row) {
        Modal.showCommonDialog(resPage, urlDialog, {
            title: row.label, value: row.url, defaultValue: row.defaultUrl
        }).then(function (v) { resPage.model.setUrl(index, v) })
    }
    Component { id: urlDialog; GeoUrlDialog {} }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: list.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}
        Column {
            id: list
            width: flick.width
            Repeater {
                model: resPage.model.items
                delegate: Column {
                    id: geoRow
                    required property var modelData
                    required property int index
                    objectName: "geoRow_" + modelData.label
                    width: list.width
                    Column {
                        x: 16
                        width: parent.width - 32
                        topPadding: 12
                        bottomPadding: 12
                        spacing: 4
                        Text { text: geoRow.modelData.label; font: Theme.bodyLarge; color: Theme.textOnSurface }
                        Text {
                            objectName: "geoFileInfo"
                            width: parent.width
                            // Without the file the line keeps its height, empty.
                            text: geoRow.modelData.fileInfo !== "" ? geoRow.modelData.fileInfo : " "
                            font: Theme.bodyMedium
                            color: Theme.textOnSurfaceVariant
                        }
                        Text {
                            objectName: "geoUrl"
                            width: parent.width
                            text: geoRow.modelData.url
                            wrapMode: Text.WrapAnywhere
                            font: Theme.bodyMedium
                            color: Theme.alpha(Theme.textOnSurface, 204)
                        }
                        Flow {
                            width: parent.width
                            spacing: 12
                            topPadding: 4
                            QQC.Button {
                                objectName: "geoEdit"
                                flat: true
                                text: "\u270E  " + Texts.edit
                                onClicked: resPage.editUrl(geoRow.index, geoRow.modelData)
                            }
                            QQC.Button {
                                objectName: "geoSync"
                                visible: !geoRow.modelData.busy
                                flat: true
                                text: "\u21BB  " + Texts.sync
                                onClicked: resPage.model.sync(geoRow.index)
                            }
                            QQC.BusyIndicator {
                                objectName: "geoBusy"
                                visible: geoRow.modelData.busy
                                running: visible
                                width: 30; height: 30
                            }
                        }
                    }
                    Rectangle { visible: geoRow.index < 3; width: parent.width; height: 1; color: Theme.outlineVariant; opacity: 0.5 }
                }
            }
        }
    }
}
