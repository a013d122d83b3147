import QtQml
import Talvane.Widgets.Native

// A tap opens `page`: grown from the row in the mobile layout, as a side
// sheet otherwise; `changed` gets the page's result (undefined without one).
QtObject {
    readonly property string kind: "open"
    property Component page
    property var maxWidth
    property bool blur: false
    property bool forceFull: false
    signal changed(var value)
}
