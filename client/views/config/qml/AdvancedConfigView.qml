import QtQuick
import Talvane.Widgets
import Talvane.L10n

// The advanced configuration: the network, DNS, added-rules and override
// script pages, each in a side sheet at most 400 wide (a full page in the
// mobile layout).
SettingsPage {
    id: page
    objectName: "advancedConfigView"
    title: Texts.advancedConfig

    // The rules and scripts pages are their own part of the client; until
    // they are there the entry opens an empty page.
    function pageNamed(name) {
        const c = Qt.createComponent(name + ".qml")
        return c.status === Component.Ready ? c : missingPage
    }
    Component {
        id: missingPage
        BaseScaffold { property string sheetType: "page"; NullStatus { anchors.fill: parent; label: Texts.noData } }
    }

    component Entry: SettingsItem {
        property Component target
        divided: true
        delegate: OpenDelegate { page: target; maxWidth: 400 }
    }

    Entry {
        objectName: "networkEntry"
        iconName: "key"
        title: Texts.network
        subtitle: Texts.networkDesc
        target: Component { NetworkView {} }
    }
    Entry {
        objectName: "dnsEntry"
        iconName: "dns"
        title: "DNS"
        subtitle: Texts.dnsDesc
        target: Component { DnsView {} }
    }
    Entry {
        objectName: "addedRulesEntry"
        iconName: "books"
        title: Texts.addedRules
        subtitle: Texts.controlGlobalAddedRules
        target: page.pageNamed("AddedRulesView")
    }
    Entry {
        objectName: "scriptEntry"
        iconName: "rocket"
        title: Texts.script
        subtitle: Texts.overrideScript
        divided: false
        target: page.pageNamed("ScriptsView")
    }
}
