import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The DNS page: the DNS settings, and in the top bar the reset of the whole
// DNS section to its defaults (after a confirmation). The override switch
// and the rest of the patch stay.
BaseScaffold {
    id: page
    objectName: "dnsView"
    title: "DNS"
    property string sheetType: "page"

    function resetDns() {
        return Modal.showCommonDialog(page, messageDialog, { title: Texts.reset, message: Texts.resetTip }).then(function (yes) {
            if (yes === true)
                Views.settings.resetDns()
        })
    }

    actions: [
        IconButton {
            objectName: "dnsResetButton"
            iconName: "restart"
            QQC.ToolTip.visible: hovered
            QQC.ToolTip.text: Texts.reset
            onClicked: page.resetDns()
        }
    ]

    DnsListView { anchors.fill: parent }

    Component { id: messageDialog; ShowMessageDialog {} }
}
