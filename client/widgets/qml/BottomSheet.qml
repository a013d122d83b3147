import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// A modal sheet from the bottom edge: at most 600 wide, at most 9/16 of the
// view high unless scroll-controlled; closes on a tap outside or when dragged
// down by more than a third of its height.
ModalPopup {
    id: sheet

    property Component contentComponent
    property string sheetType: "bottomSheet"
    property bool isScrollControlled: false
    property var resultValue
    readonly property Item content: loader.item
    readonly property real maxHeight: parent ? parent.height * (isScrollControlled ? 1 : 0.5625) : 0

    function closeWith(value) {
        resultValue = value
        close()
    }

    parent: QQC.Overlay.overlay
    // Only the sheet on top is modal (see SideSheet).
    modal: !closing && Sheets.lastSheet === sheet
    padding: 0
    closePolicy: QQC.Popup.CloseOnEscape | QQC.Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 600) : 0
    height: Math.min(loader.implicitHeight, maxHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height + drag.offset : 0

    QQC.Overlay.modal: Scrim { alpha8: 0x8A }
    background: Item {}

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent.height; duration: 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "y"; to: sheet.parent.height; duration: 200; easing.type: Easing.InCubic }
    }

    contentItem: Item {
        clip: true
        QtObject {
            id: drag
            property real offset: 0
        }
        DragHandler {
            target: null
            yAxis.enabled: true
            xAxis.enabled: false
            onTranslationChanged: drag.offset = Math.max(0, translation.y)
            onActiveChanged: {
                if (!active) {
                    if (drag.offset > sheet.height / 3)
                        sheet.close()
                    drag.offset = 0
                }
            }
        }
        Loader {
            id: loader
            width: parent.width
            height: Math.min(implicitHeight, sheet.maxHeight)
            sourceComponent: sheet.contentComponent
            onLoaded: {
                if (item.hasOwnProperty("sheetType"))
                    item.sheetType = sheet.sheetType
                if (item.hasOwnProperty("route"))
                    item.route = sheet
            }
        }
    }
}
