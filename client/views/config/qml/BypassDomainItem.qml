import QtQuick
import Talvane.L10n

// The host patterns that bypass the system proxy, in the list editor.
SettingsOpenItem {
    objectName: "BypassDomainItem"
    record: "networkProps"; path: "bypassDomain"
    title: Texts.bypassDomain
    subtitle: Texts.bypassDomainDesc
}
