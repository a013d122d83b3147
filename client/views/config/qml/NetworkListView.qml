import QtQuick
import Talvane.Widgets
import Talvane.L10n

// The network items: the system proxy with its guard and bypass list, then
// the TUN device and its stack.
SettingsColumnView {
    objectName: "networkListView"
    SettingsSection {
        title: Texts.system
        isFirst: true
        SystemProxyItem {}
        ProxyGuardItem {}
        ProxyGuardIntervalItem {}
        BypassDomainItem {}
    }
    SettingsSection {
        title: Texts.options
        TUNItem {}
        TunStackItem {}
    }
}
