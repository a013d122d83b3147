import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// A modal sheet at the right edge: the full view height and at most
// `maxWidth` wide, sliding in over 300 ms and out over 200 ms on a
// decelerating curve, over a barrier of black at alpha 0x8A.
ModalPopup {
    id: sheet

    property Component contentComponent
    property string sheetType: "sideSheet"
    property real maxWidth: 360
    property bool blur: false
    property var resultValue
    // 0: just beyond the right edge, 1: flush with it.
    property real progress: 0
    readonly property Item content: loader.item

    function closeWith(value) {
        resultValue = value
        close()
    }

    parent: QQC.Overlay.overlay
    // Only the sheet on top is modal: Qt gives a wheel turn over the top
    // sheet to no one while a modal sheet lies under it.
    modal: !closing && Sheets.lastSheet === sheet
    padding: 0
    // A press outside and Esc go through the content's pop scope, so that
    // a page with unsaved changes decides whether it closes.
    closePolicy: QQC.Popup.NoAutoClose
    height: parent ? parent.height : 0
    width: Math.min(maxWidth, loader.item && loader.item.implicitWidth > 0 ? loader.item.implicitWidth : maxWidth)
    x: parent ? parent.width - width * progress : 0
    y: 0

    QQC.Overlay.modal: Scrim {
        blur: sheet.blur
        alpha8: 0x8A
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.25, 0.1, 0.25, 1.0, 1, 1] } }
    }
    background: Item {
        Rectangle { anchors.fill: parent; color: Theme.surface }
        // The barrier's part of the view, left of the sheet.
        MouseArea {
            objectName: "sideSheetBarrier"
            x: -sheet.x
            width: sheet.x
            height: parent.height
            onPressed: Sheets.requestClose(sheet)
        }
    }
    Shortcut {
        sequence: "Esc"
        enabled: sheet.opened && Sheets.lastSheet === sheet
        onActivated: Sheets.requestClose(sheet)
    }

    enter: Transition {
        NumberAnimation { property: "progress"; from: 0; to: 1; duration: 300; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.0, 0.0, 0.0, 1.0, 1, 1] }
    }
    exit: Transition {
        NumberAnimation { property: "progress"; from: 1; to: 0; duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [1.0, 0.0, 1.0, 1.0, 1, 1] }
    }

    contentItem: Item {
        clip: true
        Loader {
            id: loader
            anchors.fill: parent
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
