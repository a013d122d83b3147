import QtQuick
import Talvane.Widgets.Native

// A selectable decorated row (the rule list): a round check box at the end.
DecorationListItem {
    id: row
    property bool isSelecting: false
    property var selectHandler: null
    property var editHandler: null
    tapHandler: isSelecting ? selectHandler : editHandler
    trailing: CommonCheckBox {
        value: row.isSelected
        changeHandler: row.selectHandler ? function () { row.selectHandler() } : null
    }
}
