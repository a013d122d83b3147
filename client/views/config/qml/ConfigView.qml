import QtQuick
import Talvane.Widgets
import Talvane.L10n

// The basic configuration view: the general items in a scrolling list.
SettingsPage {
    objectName: "configView"
    title: Texts.basicConfig
    GeneralItems {}
}
