import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// A plan's prices once its detail arrived; ordering lives on the plan
// detail page, which this client does not have yet.
QQC.Dialog {
    id: dialog
    objectName: "planDetailDialog"
    property var detail: ({})
    function show(d) { detail = d; open() }
    parent: QQC.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 320, 360)
    modal: true
    background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
    header: DialogTitle { text: dialog.title }
    title: detail.name || ""
    standardButtons: QQC.Dialog.Close
    ColumnLayout {
        width: parent.width
        spacing: 6
        Repeater {
            model: dialog.detail.prices || []
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                Text { Layout.fillWidth: true; text: modelData.label; font: Theme.bodyMedium; color: Theme.textOnSurface }
                Text { text: modelData.price; font: Theme.style(14, Font.Bold); color: Theme.primary }
            }
        }
    }
}
