import QtQml
import Talvane.Widgets.Native

// A tap opens the input dialog; `changed` gets the submitted text, or
// undefined when the dialog was dismissed.
QtObject {
    readonly property string kind: "input"
    property string title
    property string value
    property var suffixText
    property var resetValue
    property var validator: null
    signal changed(var value)
}
