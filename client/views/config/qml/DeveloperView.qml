import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The developer page: the developer-mode switch and the diagnostic and
// maintenance actions.
BaseScaffold {
    id: devPage
    objectName: "developerView"
    title: Texts.developerMode
    property string sheetType
    readonly property var dev: Views.tools.developer

    function ask(text) {
        return Modal.showCommonDialog(devPage, messageDialog, { title: Texts.tip, body: text })
            .then(function (r) { return r === true })
    }
    Component { id: messageDialog; SettingsMessageDialog {} }

    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Theme.outlineVariant; opacity: 0.5 }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        QQC.ScrollBar.vertical: CommonScrollBar {}
        Column {
            id: column
            y: 8
            width: flick.width
            Rectangle {
                x: 16
                width: parent.width - 32
                height: modeItem.implicitHeight
                radius: 18
                color: Theme.surfaceContainerHigh
                ListItem {
                    id: modeItem
                    objectName: "developerModeItem"
                    width: parent.width
                    title: Texts.developerMode
                    delegate: SwitchDelegate {
                        value: devPage.dev.developerMode
                        onChanged: (v) => devPage.dev.developerMode = v
                    }
                }
            }
            ListHeader { width: parent.width; title: Texts.options }
            ListItem {
                objectName: "logcatItem"
                width: parent.width
                title: Texts.logcat
                subtitle: Texts.logcatDesc
                delegate: SwitchDelegate {
                    value: devPage.dev.openLogs
                    onChanged: (v) => devPage.dev.openLogs = v
                }
            }
            Divider {}
            ListItem {
                objectName: "logLevelItem"
                width: parent.width
                title: Texts.logLevel
                subtitle: devPage.dev.logLevel
                leading: SettingsGlyph { glyph: "\u2139" }
                delegate: OptionsDelegate {
                    title: Texts.logLevel
                    options: devPage.dev.logLevels
                    value: devPage.dev.logLevel
                    onChanged: (v) => devPage.dev.setLogLevel(v)
                }
            }
            Divider {}
            ListItem {
                objectName: "messageTestItem"
                width: parent.width
                title: Texts.messageTest
                onTap: devPage.dev.messageTest()
            }
            Divider {}
            ListItem {
                objectName: "logsTestItem"
                width: parent.width
                title: Texts.logsTest
                onTap: devPage.dev.logsTest()
            }
            Divider { visible: devPage.dev.crashTestAvailable }
            ListItem {
                objectName: "crashTestItem"
                visible: devPage.dev.crashTestAvailable
                height: visible ? implicitHeight : 0
                width: parent.width
                title: Texts.crashTest
                onTap: devPage.ask(Texts.confirmForceCrashCore).then(function (yes) { if (yes) devPage.dev.crashTest() })
            }
            Divider {}
            ListItem {
                objectName: "clearDataItem"
                width: parent.width
                title: Texts.clearData
                onTap: devPage.ask(Texts.confirmClearAllData).then(function (yes) { if (yes) devPage.dev.clearData() })
            }
            Divider {}
            ListItem {
                objectName: "pruneCacheItem"
                width: parent.width
                title: Texts.pruneCache
                onTap: devPage.dev.pruneCache()
            }
        }
    }
}
