import QtQuick
import QtWebEngine
import QtWebChannel

// The security check's page in the web view. The page reaches the host's
// handlers as window.talvaneHost.callHandler(name, args).
WebEngineView {
    id: view
    objectName: "turnstileWebView"
    property var check: null
    backgroundColor: "transparent"

    QtObject {
        id: host
        WebChannel.id: "host"
        function callHandler(name, args) { if (view.check) view.check.callHandler(name, args) }
    }
    webChannel: WebChannel { registeredObjects: [host] }

    function reload_() { if (check && check.siteKey.trim() !== "") loadHtml(check.html) }
    onCheckChanged: reload_()
    Component.onCompleted: {
        userScripts.collection = [
            { name: "channel", sourceUrl: "qrc:///qtwebchannel/qwebchannel.js",
              injectionPoint: WebEngineScript.DocumentCreation, worldId: WebEngineScript.MainWorld, runOnSubframes: false },
            // Calls made before the channel is up wait for it.
            { name: "host", sourceCode: "window.talvaneHost = { pending: [], callHandler: function (n, a) { this.pending.push([n, a]); } };"
                + "new QWebChannel(qt.webChannelTransport, function (c) { var q = window.talvaneHost.pending;"
                + " window.talvaneHost = { callHandler: function (n, a) { c.objects.host.callHandler(n, a); } };"
                + " q.forEach(function (x) { window.talvaneHost.callHandler(x[0], x[1]); }); });",
              injectionPoint: WebEngineScript.DocumentCreation, worldId: WebEngineScript.MainWorld, runOnSubframes: false }
        ]
        reload_()
    }
    // A new site key is a fresh challenge.
    Connections { target: view.check; function onSiteKeyChanged() { view.reload_() } }
}
