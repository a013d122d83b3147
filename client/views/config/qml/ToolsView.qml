import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The settings hub: the pages the rail leaves out, the settings pages, and
// about and developer mode.
BaseScaffold {
    id: hub
    objectName: "toolsView"
    title: Texts.tools
    property string sheetType
    readonly property var tools: Views.tools
    readonly property var localeOptions: ["", "en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"]

    // The configuration pages come with their own part of the client; until
    // then a stand-in says so.
    function pageNamed(names, fallback) {
        for (let i = 0; i < names.length; ++i) {
            const c = Qt.createComponent("qrc:/qt-project.org/imports/Talvane/Views/" + names[i] + ".qml", Component.PreferSynchronous)
            if (c.status === Component.Ready)
                return c
        }
        return fallback
    }
    function localeText(code) { return code === "" ? Texts.defaultText : Texts.text(code) }

    Component { id: pendingConfig; PendingSettingsPage { title: Texts.basicConfig } }
    Component { id: pendingAdvanced; PendingSettingsPage { title: Texts.advancedConfig } }
    Component { id: pendingApplication; PendingSettingsPage { title: Texts.application } }
    Component { id: resourcesPage; ResourcesView {} }
    // The log page is a scaffold itself: one top bar, one title.
    Component { id: logsPage; LogsView { property string sheetType } }
    Component { id: themePage; ThemeView {} }
    Component { id: aboutPage; AboutView {} }
    Component { id: developerPage; DeveloperView {} }

    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Theme.outlineVariant; opacity: 0.5 }

    Flickable {
        id: flick
        objectName: "toolsList"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: column
            width: flick.width

            // ---- More
            ListHeader {
                objectName: "moreHeader"
                visible: hub.tools.moreItems.length > 0
                height: visible ? implicitHeight : 0
                width: parent.width
                title: Texts.more
                topInset: Theme.ap(8)
            }
            Repeater {
                model: hub.tools.moreItems
                delegate: Column {
                    required property var modelData
                    required property int index
                    width: column.width
                    ListItem {
                        objectName: "moreItem_" + modelData.label
                        width: parent.width
                        title: Texts.text(modelData.label)
                        subtitle: modelData.description ? Texts.text(modelData.description) : ""
                        leading: SettingsGlyph { glyph: modelData.label === "logs" ? "\u2630" : "\u25A4" }
                        delegate: OpenDelegate {
                            page: modelData.label === "logs" ? logsPage : resourcesPage
                            maxWidth: 400
                        }
                    }
                    Divider { visible: index < hub.tools.moreItems.length - 1 }
                }
            }

            // ---- Settings
            ListHeader {
                objectName: "settingsHeader"
                width: parent.width
                title: Texts.settings
                topInset: hub.tools.moreItems.length > 0 ? Theme.ap(24) : Theme.ap(8)
            }
            ListItem {
                objectName: "localeItem"
                width: parent.width
                title: Texts.language
                subtitle: hub.localeText(hub.tools.locale)
                leading: SettingsGlyph { glyph: "\u6587" }
                delegate: OptionsDelegate {
                    title: Texts.language
                    options: hub.localeOptions
                    value: hub.tools.locale
                    textBuilder: function (o) { return hub.localeText(o) }
                    // A dismissed dialog keeps the language.
                    onChanged: (v) => { if (v !== undefined && v !== null) Views.appearance.setLocale(v) }
                }
            }
            Divider {}
            ListItem {
                objectName: "themeItem"
                width: parent.width
                title: Texts.theme
                subtitle: Texts.themeDesc
                leading: SettingsGlyph { glyph: "\u25D0" }
                delegate: OpenDelegate { page: themePage; maxWidth: 350; blur: true }
            }
            Divider { visible: hub.tools.loopbackAvailable }
            ListItem {
                objectName: "loopbackItem"
                visible: hub.tools.loopbackAvailable
                height: visible ? implicitHeight : 0
                width: parent.width
                title: Texts.loopback
                subtitle: Texts.loopbackDesc
                leading: SettingsGlyph { glyph: "\u21C4" }
                onTap: hub.tools.runLoopback()
            }
            Divider {}
            ListItem {
                objectName: "configItem"
                width: parent.width
                title: Texts.basicConfig
                subtitle: Texts.basicConfigDesc
                leading: SettingsGlyph { glyph: "\u270E" }
                delegate: OpenDelegate { page: hub.pageNamed(["ConfigView", "BasicConfigPage"], pendingConfig); maxWidth: 400; blur: true }
            }
            Divider {}
            ListItem {
                objectName: "advancedConfigItem"
                width: parent.width
                title: Texts.advancedConfig
                subtitle: Texts.advancedConfigDesc
                leading: SettingsGlyph { glyph: "\u2692" }
                delegate: OpenDelegate { page: hub.pageNamed(["AdvancedConfigView", "AdvancedConfigPage"], pendingAdvanced); maxWidth: 400; blur: true }
            }
            Divider {}
            ListItem {
                objectName: "applicationItem"
                width: parent.width
                title: Texts.application
                subtitle: Texts.applicationDesc
                leading: SettingsGlyph { glyph: "\u2699" }
                delegate: OpenDelegate { page: hub.pageNamed(["ApplicationSettingView", "ApplicationSettingsPage"], pendingApplication); maxWidth: 400; blur: true }
            }

            // ---- Other
            ListHeader {
                objectName: "otherHeader"
                width: parent.width
                title: Texts.other
            }
            ListItem {
                objectName: "developerItem"
                visible: hub.tools.developerMode
                height: visible ? implicitHeight : 0
                width: parent.width
                title: Texts.developerMode
                leading: SettingsGlyph { glyph: "\u{1F6E0}" }
                delegate: OpenDelegate { page: developerPage; maxWidth: 400; blur: true }
            }
            Divider { visible: hub.tools.developerMode }
            ListItem {
                objectName: "aboutItem"
                width: parent.width
                title: Texts.about
                leading: SettingsGlyph { glyph: "\u2139" }
                delegate: OpenDelegate { page: aboutPage; maxWidth: 350; blur: true }
            }
        }
    }
}
