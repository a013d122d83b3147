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

    component PushedPage: QQC.Popup {
        id: pushed
        property bool shown: false
        property Component page
        signal backPressed()
        parent: QQC.Overlay.overlay
        x: 0; y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        padding: 0
        modal: true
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
        shown: Views.planDetailPage.shown
        page: Component { PlanDetailPage { model: Views.planDetail } }
        onBackPressed: Views.planDetailPage.close()
    }
    PushedPage {
        objectName: "rechargePopup"
        z: 1
        shown: Views.rechargePage.shown
        page: Component { RechargePage { model: Views.recharge } }
        onBackPressed: Views.rechargePage.close()
    }
    PushedPage {
        objectName: "paymentPopup"
        z: 2
        shown: Views.paymentPage.shown
        page: Component { PaymentPage { model: Views.payment } }
        onBackPressed: if (Views.payment) Views.payment.back()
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
        onAction: Views.ordersPage.open()
        onVisibleChanged: if (!visible) duration = 2500
    }
    Connections {
        target: Views.planDetail
        function onSnack(text, tone, pending) {
            toast.say(text, pending ? "error" : tone, pending)
            // Refused for an unpaid order: the orders are one tap away.
            if (pending) toast.actionText = Texts.orders
        }
    }
    Connections { target: Views.payment; function onSnack(text, tone) { toast.say(text, tone, false) } }
    Connections { target: Views.checkout; function onSnack(text, tone) { toast.say(text, tone, false) } }
    Connections { target: Views.recharge; function onSnack(text, tone) { toast.say(text, tone, false) } }
    Connections { target: Views.invite; function onSnack(text, tone, brief) { toast.duration = brief ? 1000 : 2500; toast.say(text, tone, false) } }
}
