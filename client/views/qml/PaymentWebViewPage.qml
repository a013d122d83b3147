import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import QtWebEngine
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// A payment address inside the client, for when the browser cannot take
// it. A provider's success address ends it as paid; leaving walks back
// through the page's history first and then asks whether the payment was
// made.
Rectangle {
    id: page
    objectName: "paymentWebViewPage"
    property string url
    property real progress: 0
    property bool loading: true
    property string errorText: ""
    property bool paid: false
    signal finished(bool paid)
    color: Theme.surface

    function seen(address) {
        if (paid || !Views.checkout.isPaymentSuccessUrl(address || "")) return
        paid = true
        finished(true)
    }
    function back() {
        if (paid) { finished(true); return }
        if (web.canGoBack) { web.goBack(); return }
        leave.open()
    }
    function reload_() {
        errorText = ""
        loading = true
        progress = 0
        web.reload()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.orderPayment
            refreshing: page.loading
            onBack: page.back()
            onRefresh: page.reload_()
        }
        QQC.ProgressBar {
            Layout.fillWidth: true
            visible: page.loading
            value: page.progress
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.errorText !== ""
            isError: true
            glyph: "!"
            text: page.errorText
            buttonText: Texts.retry
            onPressed: page.reload_()
        }
        WebEngineView {
            id: web
            objectName: "paymentWebView"
            visible: page.errorText === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            url: page.url
            onNavigationRequested: (request) => page.seen(request.url.toString())
            onLoadProgressChanged: page.progress = loadProgress / 100
            onLoadingChanged: (info) => {
                if (info.status === WebEngineView.LoadStartedStatus) {
                    page.loading = true
                    page.progress = 0
                } else {
                    page.loading = false
                }
                page.seen(info.url.toString())
                // Only the page itself counts: its pictures and scripts may fail.
                if (info.status === WebEngineView.LoadFailedStatus && info.errorCode !== 0
                        && info.url.toString() === web.url.toString())
                    page.errorText = info.errorDomain + ": " + info.errorString
            }
        }
    }

    ModalDialog {
        id: leave
        objectName: "paymentLeaveDialog"
        parent: QQC.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 40 : 320, 360)
        // Dark in either theme (the style's own dimming is light in the dark one).
        QQC.Overlay.modal: Scrim { alpha8: 0x8A }
        background: Rectangle { radius: 16; color: Theme.surfaceContainerHigh }
        header: DialogTitle { text: "\u{1F4B3}  " + Texts.paymentConfirmTitle }
        ColumnLayout {
            width: leave.availableWidth
            spacing: 10
            Text { Layout.fillWidth: true; text: Texts.paymentConfirmContent; wrapMode: Text.Wrap; font: Theme.bodyMedium; color: Theme.textOnSurface }
            FilledButton {
                objectName: "paymentCompleted"
                Layout.fillWidth: true
                text: Texts.paymentCompleted
                onClicked: { leave.close(); page.paid = true; page.finished(true) }
            }
            QQC.Button {
                objectName: "cancelPayment"
                Layout.fillWidth: true
                text: Texts.cancelPayment
                palette.buttonText: Theme.error
                onClicked: { leave.close(); page.finished(false) }
            }
            QQC.Button {
                Layout.fillWidth: true
                flat: true
                text: Texts.continuePayment
                onClicked: leave.close()
            }
        }
    }
}
