import QtQuick
import Talvane.Widgets
import Talvane.L10n

// The client's own behaviour: eight switches of the application settings.
SettingsPage {
    objectName: "applicationSettingView"
    title: Texts.application

    SettingsSwitchItem {
        objectName: "MinimizeItem"
        record: "appSettingProps"; path: "minimizeOnExit"
        title: Texts.minimizeOnExit
        subtitle: Texts.minimizeOnExitDesc
    }
    SettingsSwitchItem {
        objectName: "AutoLaunchItem"
        record: "appSettingProps"; path: "autoLaunch"
        title: Texts.autoLaunch
        subtitle: Texts.autoLaunchDesc
    }
    SettingsSwitchItem {
        objectName: "SilentLaunchItem"
        record: "appSettingProps"; path: "silentLaunch"
        title: Texts.silentLaunch
        subtitle: Texts.silentLaunchDesc
    }
    SettingsSwitchItem {
        objectName: "AutoRunItem"
        record: "appSettingProps"; path: "autoRun"
        title: Texts.autoRun
        subtitle: Texts.autoRunDesc
    }
    SettingsSwitchItem {
        objectName: "AnimateTabItem"
        record: "appSettingProps"; path: "isAnimateToPage"
        title: Texts.tabAnimation
        subtitle: Texts.tabAnimationDesc
    }
    SettingsSwitchItem {
        objectName: "CloseConnectionsItem"
        record: "appSettingProps"; path: "closeConnections"
        title: Texts.autoCloseConnections
        subtitle: Texts.autoCloseConnectionsDesc
    }
    SettingsSwitchItem {
        objectName: "UsageItem"
        record: "appSettingProps"; path: "onlyStatisticsProxy"
        title: Texts.onlyStatisticsProxy
        subtitle: Texts.onlyStatisticsProxyDesc
    }
    SettingsSwitchItem {
        objectName: "AutoCheckUpdateItem"
        record: "appSettingProps"; path: "autoCheckUpdate"
        title: Texts.autoCheckUpdate
        subtitle: Texts.autoCheckUpdateDesc
    }
}
