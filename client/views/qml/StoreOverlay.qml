import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The pushed pages over the shell, in their stacking order: plan detail,
// the top-up page, payment, the in-app payment page; the checkout dialog;
// and the store's messages above all of them.
Item {
    id: overlay
    // The slots of the pages shown here.
    readonly property PageSlot planDetailSlot: Views.page("planDetail")
    readonly property PageSlot rechargeSlot: Views.page("recharge")
    readonly property PageSlot paymentSlot: Views.page("payment")
    readonly property PageSlot ordersSlot: Views.page("orders")
    readonly property PageSlot inviteSlot: Views.page("invite")

    component PushedPage: ModalPopup {
        id: pushed
        property bool shown: false
        property Component page
        signal backPressed()
        parent: QQC.Overlay.overlay
        x: 0; y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        padding: 0
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        closePolicy: QQC.Popup.NoAutoClose
        visible: shown
        background: Rectangle { color: Theme.surface }
        // The page opened last has the focus and takes back and Esc.
        focus: true
        contentItem: Loader {
            active: pushed.shown
            sourceComponent: pushed.page
            focus: true
            Keys.onEscapePressed: pushed.backPressed()
            Keys.onBackPressed: pushed.backPressed()
            // Also when the focus went with a page or dialog closed above
            // it: the top modal page's shortcut is the one that counts.
            Shortcut {
                sequence: "Esc"
                enabled: pushed.opened
                onActivated: pushed.backPressed()
            }
        }
        enter: Transition { NumberAnimation { property: "x"; from: pushed.width * 0.15; to: 0; duration: 180; easing.type: Easing.OutCubic } }
    }

    PushedPage {
        objectName: "planDetailPopup"
        z: 1
        shown: overlay.planDetailSlot.shown
        page: Component { PlanDetailPage { model: (overlay.planDetailSlot.model as PlanDetailModel) } }
        onBackPressed: overlay.planDetailSlot.close()
    }
    PushedPage {
        objectName: "rechargePopup"
        z: 1
        shown: overlay.rechargeSlot.shown
        page: Component { RechargePage { model: (overlay.rechargeSlot.model as RechargeModel) } }
        onBackPressed: overlay.rechargeSlot.close()
    }
    PushedPage {
        objectName: "paymentPopup"
        z: 2
        shown: overlay.paymentSlot.shown
        page: Component { PaymentPage { model: (overlay.paymentSlot.model as PaymentModel) } }
        onBackPressed: {
            const m = overlay.paymentSlot.model as PaymentModel
            if (m) m.back()
        }
    }
    PushedPage {
        id: webPage
        objectName: "webPaymentPopup"
        z: 3
        shown: Views.checkout.webUrl !== ""
        // By address, so that the web engine loads with the first web
        // payment and not with the shell.
        page: Component {
            Loader {
                id: web
                source: "PaymentWebViewPage.qml"
                focus: true
                function back() { if (item) item.back() }
                Binding { target: web.item; property: "url"; value: Views.checkout.webUrl; when: web.item !== null }
                Connections {
                    target: web.item
                    function onFinished(paid) { Views.checkout.webPaymentFinished(paid) }
                }
            }
        }
        onBackPressed: if (contentItem.item) contentItem.item.back()
    }
    CheckoutDialog { z: 4 }

    Toast {
        id: toast
        objectName: "storeToast"
        parent: QQC.Overlay.overlay
        z: 1000
        function say(text, tone, keep) { actionText = ""; show(text, keep, tone) }
        onAction: overlay.ordersSlot.open()
        onVisibleChanged: if (!visible) duration = 2500
    }
    Connections {
        target: (overlay.planDetailSlot.model as PlanDetailModel)
        function onSnack(text, tone, pending) {
            toast.say(text, pending ? "error" : tone, pending)
            // Refused for an unpaid order: the orders are one tap away.
            if (pending) toast.actionText = Texts.orders
        }
    }
    Connections { target: (overlay.paymentSlot.model as PaymentModel); function onSnack(text, tone) { toast.say(text, tone, false) } }
    Connections { target: Views.checkout; function onSnack(text, tone) { toast.say(text, tone, false) } }
    Connections { target: (overlay.rechargeSlot.model as RechargeModel); function onSnack(text, tone) { toast.say(text, tone, false) } }
    Connections { target: (overlay.inviteSlot.model as InviteModel); function onSnack(text, tone, brief) { toast.duration = brief ? 1000 : 2500; toast.say(text, tone, false) } }
}
