import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import QtWebEngine
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The customer-service chat inside the client. Its own lasting profile
// keeps the conversation between runs; links that leave the chat open
// outside (known schemes only), and the page is granted no device or
// location access.
Rectangle {
    id: page
    objectName: "customerServicePage"
    property string url
    property string errorText: ""
    signal closed()
    color: Theme.surface

    WebEngineProfile {
        id: chatProfile
        storageName: "customer-service"
        offTheRecord: false
        persistentCookiesPolicy: WebEngineProfile.AllowPersistentCookies
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.onlineCustomerService
            refreshing: web.loading
            onBack: page.closed()
            onRefresh: { page.errorText = ""; web.reload() }
        }
        StateView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.errorText !== ""
            isError: true
            glyph: "!"
            text: page.errorText
            buttonText: Texts.retry
            onPressed: { page.errorText = ""; web.reload() }
        }
        WebEngineView {
            id: web
            objectName: "chatWebView"
            visible: page.errorText === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            profile: chatProfile
            url: page.url
            onNewWindowRequested: (request) => Views.openOutside(request.requestedUrl.toString())
            onNavigationRequested: (request) => {
                const scheme = request.url.toString().split(":")[0].toLowerCase()
                if (scheme === "http" || scheme === "https" || scheme === "about" || scheme === "data" || scheme === "blob") return
                request.action = WebEngineNavigationRequest.IgnoreRequest
                Views.openOutside(request.url.toString())
            }
            onFeaturePermissionRequested: (origin, feature) => grantFeaturePermission(origin, feature, false)
            onLoadingChanged: (info) => {
                if (info.status === WebEngineView.LoadFailedStatus && info.errorCode !== 0
                        && info.url.toString() === web.url.toString())
                    page.errorText = info.errorDomain + ": " + info.errorString
            }
        }
    }
}
