import QtQml
import Talvane.Widgets.Native

// The plain row behaviour: a tap calls the row's own tap handler.
QtObject {
    readonly property string kind: "plain"
}
