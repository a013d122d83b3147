import QtQml
import Talvane.Widgets.Native

// A radio at the start of the row for `value`. The enclosing group gives the
// selected value; a click on the radio reports `toggled` (with undefined when
// the selected radio is clicked again), a tap elsewhere on the row `tap`.
QtObject {
    readonly property string kind: "radio"
    property var value
    property var groupValue
    signal tap()
    signal toggled(var value)
}
