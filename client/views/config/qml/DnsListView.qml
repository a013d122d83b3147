import QtQuick
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The DNS settings: the override switch, the options of the patch's DNS
// section and its fallback filter. Nothing here checks the form of an
// address, range or pattern; what is entered goes to the core as entered.
SettingsColumnView {
    id: view
    objectName: "dnsListView"

    // The DNS modes keep their internal names in every language.
    readonly property var modeNames: ({ "normal": "normal", "fake-ip": "fakeIp", "redir-host": "redirHost", "hosts": "hosts" })
    function required(label) { return function (t) { return Views.settings.emptyError(label, t) } }

    OverrideItem {}

    SettingsSection {
        objectName: "DnsOptions"
        title: Texts.options
        divided: true
        SettingsSwitchItem {
            objectName: "StatusItem"
            record: "patchVortaConfig"; path: "dns/enable"
            title: Texts.status
            subtitle: Texts.statusDesc
        }
        SettingsInputItem {
            objectName: "ListenItem"
            record: "patchVortaConfig"; path: "dns/listen"
            title: Texts.listen
            validator: view.required(Texts.listen)
        }
        SettingsSwitchItem {
            objectName: "UseHostsItem"
            record: "patchVortaConfig"; path: "dns/use-hosts"
            title: Texts.useHosts
        }
        SettingsSwitchItem {
            objectName: "UseSystemHostsItem"
            record: "patchVortaConfig"; path: "dns/use-system-hosts"
            title: Texts.useSystemHosts
        }
        SettingsSwitchItem {
            objectName: "IPv6Item"
            record: "patchVortaConfig"; path: "dns/ipv6"
            title: "IPv6"
        }
        SettingsSwitchItem {
            objectName: "RespectRulesItem"
            record: "patchVortaConfig"; path: "dns/respect-rules"
            title: Texts.respectRules
            subtitle: Texts.respectRulesDesc
        }
        SettingsSwitchItem {
            objectName: "PreferH3Item"
            record: "patchVortaConfig"; path: "dns/prefer-h3"
            title: "PreferH3"
            subtitle: Texts.preferH3Desc
        }
        SettingsOptionsItem {
            objectName: "DnsModeItem"
            record: "patchVortaConfig"; path: "dns/enhanced-mode"
            title: Texts.dnsMode
            options: ["normal", "fake-ip", "redir-host", "hosts"]
            textBuilder: function (v) { return view.modeNames[v] || String(v) }
        }
        SettingsInputItem {
            objectName: "FakeIpRangeItem"
            record: "patchVortaConfig"; path: "dns/fake-ip-range"
            title: Texts.fakeipRange
            validator: view.required(Texts.fakeipRange)
        }
        SettingsOpenItem {
            objectName: "FakeIpFilterItem"
            record: "patchVortaConfig"; path: "dns/fake-ip-filter"
            title: Texts.fakeipFilter
            forceFull: true
        }
        SettingsOpenItem {
            objectName: "DefaultNameserverItem"
            record: "patchVortaConfig"; path: "dns/default-nameserver"
            title: Texts.defaultNameserver
            subtitle: Texts.defaultNameserverDesc
        }
        SettingsOpenItem {
            objectName: "NameserverPolicyItem"
            record: "patchVortaConfig"; path: "dns/nameserver-policy"
            title: Texts.nameserverPolicy
            subtitle: Texts.nameserverPolicyDesc
            isMap: true
        }
        SettingsOpenItem {
            objectName: "NameserverItem"
            record: "patchVortaConfig"; path: "dns/nameserver"
            title: Texts.nameserver
            subtitle: Texts.nameserverDesc
        }
        SettingsOpenItem {
            objectName: "FallbackItem"
            record: "patchVortaConfig"; path: "dns/fallback"
            title: Texts.fallback
            subtitle: Texts.fallbackDesc
        }
        SettingsOpenItem {
            objectName: "ProxyServerNameserverItem"
            record: "patchVortaConfig"; path: "dns/proxy-server-nameserver"
            title: Texts.proxyNameserver
            subtitle: Texts.proxyNameserverDesc
        }
    }

    SettingsSection {
        objectName: "FallbackFilterOptions"
        title: Texts.fallbackFilter
        divided: true
        SettingsSwitchItem {
            objectName: "GeoipItem"
            record: "patchVortaConfig"; path: "dns/fallback-filter/geoip"
            title: "Geoip"
        }
        SettingsInputItem {
            objectName: "GeoipCodeItem"
            record: "patchVortaConfig"; path: "dns/fallback-filter/geoip-code"
            title: Texts.geoipCode
            validator: view.required(Texts.geoipCode)
        }
        SettingsOpenItem {
            objectName: "GeositeItem"
            record: "patchVortaConfig"; path: "dns/fallback-filter/geosite"
            title: "Geosite"
            forceFull: true
        }
        SettingsOpenItem {
            objectName: "IpcidrItem"
            record: "patchVortaConfig"; path: "dns/fallback-filter/ipcidr"
            title: Texts.ipcidr
        }
        SettingsOpenItem {
            objectName: "DomainItem"
            record: "patchVortaConfig"; path: "dns/fallback-filter/domain"
            title: Texts.domain
        }
    }
}
