import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The account's support and order pages over the shell: side sheets at the
// right edge (450 wide, 600 for an article) over a blurred backdrop, or
// whole-window pages in the narrow layout; and their messages.
Item {
    id: overlay
    // The slots of the pages shown here.
    readonly property PageSlot ordersSlot: Views.page("orders")
    readonly property PageSlot ticketsSlot: Views.page("tickets")
    readonly property PageSlot ticketDetailSlot: Views.page("ticketDetail")
    readonly property PageSlot knowledgeSlot: Views.page("knowledge")
    readonly property PageSlot articleSlot: Views.page("article")

    component SupportSheet: ModalPopup {
        id: sheet
        property bool shown: false
        property real maxWidth: 450
        property Component page
        signal dismissed()
        parent: QQC.Overlay.overlay
        readonly property bool full: ShellState.isMobile || (parent && parent.width <= maxWidth)
        width: parent ? (full ? parent.width : maxWidth) : 0
        height: parent ? parent.height : 0
        x: parent ? parent.width - width : 0
        y: 0
        padding: 0
        // Takes the keys, and has them back when a dialog over it closes,
        // so that Esc closes it.
        focus: true
        closePolicy: QQC.Popup.CloseOnEscape | QQC.Popup.CloseOnPressOutside
        visible: shown
        onClosed: if (shown) dismissed()
        QQC.Overlay.modal: Scrim { blur: true; alpha8: 0x8A }
        background: Rectangle { color: Theme.surface }
        contentItem: Loader { active: sheet.shown; sourceComponent: sheet.page; focus: true }
        enter: Transition { NumberAnimation { property: "x"; from: sheet.parent ? sheet.parent.width : 0; duration: 250; easing.type: Easing.OutCubic } }
    }

    SupportSheet {
        objectName: "ordersSheet"
        // Above the plan detail page, which may open it; below payment.
        z: 1.5
        shown: overlay.ordersSlot.shown
        page: Component { OrdersPage { model: (overlay.ordersSlot.model as OrdersModel) } }
        onDismissed: overlay.ordersSlot.close()
    }
    SupportSheet {
        objectName: "ticketsSheet"
        z: 1
        shown: overlay.ticketsSlot.shown
        page: Component { TicketListPage { model: (overlay.ticketsSlot.model as TicketListModel) } }
        onDismissed: overlay.ticketsSlot.close()
    }
    SupportSheet {
        objectName: "ticketDetailSheet"
        z: 1.5
        shown: overlay.ticketDetailSlot.shown
        page: Component { TicketDetailPage { model: (overlay.ticketDetailSlot.model as TicketDetailModel) } }
        onDismissed: overlay.ticketDetailSlot.close()
    }
    SupportSheet {
        objectName: "knowledgeSheet"
        z: 1
        shown: overlay.knowledgeSlot.shown
        page: Component { KnowledgeCenterPage { model: (overlay.knowledgeSlot.model as KnowledgeCenterModel) } }
        onDismissed: overlay.knowledgeSlot.close()
    }
    SupportSheet {
        objectName: "articleSheet"
        z: 1.5
        maxWidth: 600
        shown: overlay.articleSlot.shown
        page: Component { KnowledgeArticlePage { model: (overlay.articleSlot.model as KnowledgeArticleModel) } }
        onDismissed: overlay.articleSlot.close()
    }

    Toast {
        id: toast
        objectName: "supportToast"
        parent: QQC.Overlay.overlay
        z: 1000
    }
    Connections { target: (overlay.ordersSlot.model as OrdersModel); function onSnack(text, tone) { toast.show(text, false, tone) } }
    Connections { target: (overlay.ticketsSlot.model as TicketListModel); function onSnack(text, tone) { toast.show(text, false, tone) } }
    Connections { target: (overlay.ticketDetailSlot.model as TicketDetailModel); function onSnack(text, tone) { toast.show(text, false, tone) } }
}
