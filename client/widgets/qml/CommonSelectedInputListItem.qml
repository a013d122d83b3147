import QtQuick
import Talvane.Widgets.Native

// A selectable row of the list and map editors: while selecting, a tap
// toggles the selection; otherwise it edits the row; a drag copy does
// nothing.
CommonInputListItem {
    id: row
    property bool isSelecting: false
    property var selectHandler: null
    property var editHandler: null

    tapHandler: isDecorator || (!selectHandler && !editHandler) ? null
        : function () {
            const f = row.isSelecting ? row.selectHandler : row.editHandler
            if (f)
                f()
        }
    trailing: Item {
        implicitWidth: 24
        implicitHeight: 24
        CommonCheckBox {
            objectName: "selectBox"
            anchors.fill: parent
            value: row.isSelected
            changeHandler: row.selectHandler ? function () { row.selectHandler() } : null
        }
    }
}
