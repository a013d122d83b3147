import QtQml
import Talvane.Widgets.Native

// A switch at the end of the row; `changed` gets the new value. The row shows
// `value` until its owner gives it a new one.
QtObject {
    readonly property string kind: "switch"
    property bool value
    signal changed(bool value)
}
