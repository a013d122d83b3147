import QtQml
import Talvane.Widgets.Native

// A tap opens the options dialog; `changed` gets the chosen option, or
// undefined when the dialog was dismissed.
QtObject {
    readonly property string kind: "options"
    property string title
    property var options: []
    property var value
    property var textBuilder: function (option) { return String(option) }
    signal changed(var value)
}
