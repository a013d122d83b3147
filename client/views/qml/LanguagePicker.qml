import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The language button: the language's name beside the icon when one is set.
QQC.ToolButton {
    id: button
    objectName: "languagePicker"
    readonly property var appearance: Views.appearance
    text: "\u6587A" + (appearance.locale !== "" ? "  " + Texts.text(appearance.locale) : "")
    font: Theme.labelLarge
    QQC.ToolTip.visible: hovered
    QQC.ToolTip.text: Texts.language
    onClicked: menu.open()

    QQC.Menu {
        id: menu
        y: button.height
        QQC.MenuItem {
            text: (button.appearance.locale === "" ? "\u2713 " : "   ") + Texts.defaultText
            font.bold: button.appearance.locale === ""
            onTriggered: button.appearance.setLocale("system")
        }
        Repeater {
            model: button.appearance.locales
            QQC.MenuItem {
                required property string modelData
                text: (button.appearance.locale === modelData ? "\u2713 " : "   ") + Texts.text(modelData)
                font.bold: button.appearance.locale === modelData
                onTriggered: button.appearance.setLocale(modelData)
            }
        }
    }
}
