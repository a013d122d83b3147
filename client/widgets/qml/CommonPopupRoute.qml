import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// The transparent layer over the whole window that shows one opening of a
// pop-up: its top-right corner 48 pixels right of the anchor's left edge and
// 8 above its top, kept inside the window. It grows in from that corner in
// 250 ms with a slight overshoot and shrinks back out the same way; a tap
// outside the content or Escape closes it.
ModalPopup {
    id: route

    property Item anchor: null
    property Component contentComponent: null
    property string routeId: ""
    readonly property Item content: loader.item
    // 0 closed, 1 open; the effects read its eased value.
    property real progress: 0
    readonly property real shaped: Theme.cubic(0.175, 0.885, 0.32, 1.275, progress)
    // Where the content's top-right corner aims, in the overlay's coordinates.
    readonly property point offset: {
        const p = anchor ? anchor.anchorPoint : Qt.point(0, 0)
        return PopupPlacement.anchorPoint(p)
    }
    readonly property point placement: PopupPlacement.place(offset,
        Qt.size(loader.implicitWidth, loader.implicitHeight), Qt.size(width, height))

    parent: QQC.Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    dim: false
    closePolicy: QQC.Popup.CloseOnEscape
    QQC.Overlay.modal: Item {}
    background: Item {}

    enter: Transition {
        NumberAnimation { property: "progress"; from: 0; to: 1; duration: 250 }
    }
    exit: Transition {
        NumberAnimation { property: "progress"; from: 1; to: 0; duration: 250 }
    }

    contentItem: Item {
        Accessible.name: route.routeId
        MouseArea {
            objectName: "popupBackdrop"
            anchors.fill: parent
            onPressed: route.close()
        }
        // Presses on the card (a disabled entry, a gap) stay in the card.
        MouseArea {
            x: loader.x
            y: loader.y
            width: loader.width
            height: loader.height
        }
        Loader {
            id: loader
            x: route.placement.x
            y: route.placement.y
            width: implicitWidth
            height: implicitHeight
            sourceComponent: route.contentComponent
            opacity: Math.min(1, Math.max(0, route.shaped))
            transform: [
                Scale {
                    origin.x: loader.width
                    origin.y: 0
                    xScale: route.shaped
                    yScale: route.shaped
                },
                Translate { y: -0.02 * loader.height * (1 - route.shaped) }
            ]
            onLoaded: {
                if (item.hasOwnProperty("route"))
                    item.route = route
            }
        }
    }
}
