import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The language button: the language's name beside the icon when one is set.
// The menu, with every language's name in its own script, is made the first
// time it opens: laid out while closed it would load the CJK faces for text
// nobody sees.
IconButton {
    id: button
    objectName: "languagePicker"
    readonly property var appearance: Views.appearance
    property QQC.Menu menu: null
    text: "\u6587A" + (appearance.locale !== "" ? "  " + Texts.text(appearance.locale) : "")
    font: Theme.labelLarge
    QQC.ToolTip.visible: hovered
    QQC.ToolTip.text: Texts.language
    onClicked: {
        if (!menu) menu = menuComponent.createObject(button)
        menu.open()
    }

    Component {
        id: menuComponent
        QQC.Menu {
            parent: button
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
}
