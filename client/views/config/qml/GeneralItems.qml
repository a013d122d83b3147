import QtQuick
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The twelve basic items of the core configuration, in order; each writes
// its one field (the patch's unless said otherwise).
Column {
    id: items
    width: parent ? parent.width : implicitWidth

    function identity(v) { return v }

    SettingsOptionsItem {
        objectName: "UaItem"
        record: "patchVortaConfig"; path: "global-ua"; iconName: "computer"
        title: "UA"
        dialogTitle: "UA"
        // Only the client's default can be chosen here; even a dismissal
        // sets it.
        options: [null]
        textBuilder: function (v) { return v ? String(v) : Texts.defaultText }
        writeAbsent: true
    }
    SettingsInputItem {
        objectName: "KeepAliveIntervalItem"
        record: "patchVortaConfig"; path: "keep-alive-interval"; iconName: "timer"
        title: Texts.keepAliveIntervalDesc
        subtitle: valueText + " " + Texts.seconds
        suffixText: Texts.seconds
        resetValue: "30"
        number: true
        validator: function (t) { return Views.settings.numberError(Texts.interval, t) }
    }
    SettingsInputItem {
        id: testUrl
        objectName: "TestUrlItem"
        // The remote configuration's test URL, when it names one, wins and
        // the row only shows the URL in use.
        readonly property bool remote: Views.settings.remoteTestUrl !== ""
        record: "appSettingProps"; path: "testUrl"; iconName: "timeline"
        title: Texts.testUrl
        readOnly: remote
        subtitle: remote ? Views.settings.effectiveTestUrl : valueText
        resetValue: Views.settings.defaultTestUrl
        validator: function (t) { return Views.settings.urlError(Texts.testUrl, t) }
    }
    SettingsItem {
        id: portItem
        objectName: "PortItem"
        record: "patchVortaConfig"; path: "mixed-port"; iconName: "adjust"
        title: Texts.port
        subtitle: value === undefined ? "" : String(value)
        onTap: handleShowPortDialog()
        function handleShowPortDialog() { return Modal.showCommonDialog(portItem, portDialog, {}) }
        Component { id: portDialog; PortDialog {} }
    }
    SettingsOpenItem {
        objectName: "HostsItem"
        record: "patchVortaConfig"; path: "hosts"; iconName: "view_list"
        title: "Hosts"
        subtitle: Texts.hostsDesc
        isMap: true
        // Campus-network mode writes resolved addresses here; while it is on
        // they are shown masked and cannot be changed.
        readOnly: Views.settings.hostsMasked
        keyText: readOnly ? function (k) { return Views.settings.maskDomain(k) } : items.identity
        valueText: readOnly ? function (v) { return Views.settings.maskIp(v) } : items.identity
        valueColor: readOnly ? Theme.outline : Theme.textOnSurfaceVariant
    }
    SettingsSwitchItem {
        objectName: "Ipv6Item"
        record: "patchVortaConfig"; path: "ipv6"; iconName: "water"
        title: "IPv6"
        subtitle: Texts.ipv6Desc
    }
    SettingsSwitchItem {
        objectName: "AllowLanItem"
        record: "patchVortaConfig"; path: "allow-lan"; iconName: "device_hub"
        title: Texts.allowLan
        subtitle: Texts.allowLanDesc
    }
    SettingsSwitchItem {
        objectName: "UnifiedDelayItem"
        record: "patchVortaConfig"; path: "unified-delay"; iconName: "compress"
        title: Texts.unifiedDelay
        subtitle: Texts.unifiedDelayDesc
    }
    SettingsSwitchItem {
        objectName: "AppendSystemDNSItem"
        record: "networkProps"; path: "appendSystemDns"; iconName: "dns"
        title: Texts.appendSystemDns
        subtitle: Texts.appendSystemDnsTip
    }
    SettingsSwitchItem {
        objectName: "FindProcessItem"
        record: "patchVortaConfig"; path: "find-process-mode"; iconName: "polymer"
        onValue: "always"; offValue: "off"
        title: Texts.findProcessMode
        subtitle: Texts.findProcessModeDesc
    }
    SettingsSwitchItem {
        objectName: "TcpConcurrentItem"
        record: "patchVortaConfig"; path: "tcp-concurrent"; iconName: "double_arrow"
        title: Texts.tcpConcurrent
        subtitle: Texts.tcpConcurrentDesc
    }
    SettingsSwitchItem {
        objectName: "GeodataLoaderItem"
        record: "patchVortaConfig"; path: "geodata-loader"; iconName: "memory"
        onValue: "memconservative"; offValue: "standard"
        title: Texts.geodataLoader
        subtitle: Texts.geodataLoaderDesc
    }
}
