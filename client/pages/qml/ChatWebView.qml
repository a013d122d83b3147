import QtQuick
import QtWebEngine
import QtWebChannel
import Talvane.Views.Models

// One chat page in the web engine, driven by its host model (ChatWebHost):
// the host's bridge is the only object the page reaches, the injected
// scripts go into the main frame at document start, and loads, errors,
// console lines and permission requests go back to the host.
WebEngineView {
    id: view
    objectName: "chatWebView"
    property var host: null
    backgroundColor: "white"

    webChannel: WebChannel { id: channel }

    onZoomFactorChanged: if (host && !host.settings.zoom && zoomFactor !== 1) zoomFactor = 1

    Component.onCompleted: {
        if (!host)
            return
        // Set only now: reading the settings earlier would tie the view to
        // the default profile. Chat pages are remote: they get no access to
        // local files, and no plain-HTTP content inside an HTTPS page.
        settings.javascriptEnabled = true
        settings.localStorageEnabled = true
        settings.localContentCanAccessFileUrls = false
        settings.localContentCanAccessRemoteUrls = false
        settings.allowRunningInsecureContent = false
        // The profile serves the pages that use it one at a time.
        if (profile && profile.engineAgent !== undefined)
            profile.httpUserAgent = host.settings.userAgent !== "" ? host.settings.userAgent : profile.engineAgent
        channel.registerObject("host", host.bridge)
        const at = WebEngineScript.DocumentCreation
        userScripts.collection = [
            { name: "channel", sourceUrl: "qrc:///qtwebchannel/qwebchannel.js", injectionPoint: at,
              worldId: WebEngineScript.MainWorld, runOnSubframes: false },
            { name: "bridge", sourceCode: host.bridgeScript, injectionPoint: at,
              worldId: WebEngineScript.MainWorld, runOnSubframes: false },
            { name: "page", sourceCode: host.injectedScript, injectionPoint: at,
              worldId: WebEngineScript.MainWorld, runOnSubframes: false }
        ]
        host.viewCreated()
        url = host.firstUrl
    }
    Component.onDestruction: if (host) host.viewDisposed()

    Connections {
        target: view.host
        function onRunScript(id, code) {
            const h = view.host
            view.runJavaScript(code, function (result) { if (h) h.scriptFinished(id, result) })
        }
        function onReloadRequested() { view.reload() }
    }

    onLoadingChanged: (info) => {
        if (!host)
            return
        if (info.status === WebEngineView.LoadStartedStatus)
            host.loadStarted(info.url.toString())
        else if (info.status === WebEngineView.LoadSucceededStatus)
            host.loadFinished(info.url.toString())
        // A load that another one replaced is no failure.
        else if (info.status === WebEngineView.LoadFailedStatus && info.errorCode !== -3)
            host.loadFailed(info.url.toString(), info.errorDomain, info.errorCode, info.errorString)
    }
    onUrlChanged: if (host) host.historyUpdated(url.toString())
    onFeaturePermissionRequested: (origin, feature) => grantFeaturePermission(origin, feature,
                                                                              !!host && host.permissionAllowed(origin, feature))
    onJavaScriptConsoleMessage: (level, message, lineNumber, sourceID) => { if (host) host.consoleMessage(level, message) }
    // Links that leave the chat open outside, for the schemes another
    // program may be handed; the page itself stays on the web.
    onNewWindowRequested: (request) => Views.openOutside(request.requestedUrl.toString())
    onNavigationRequested: (request) => {
        const scheme = request.url.toString().split(":")[0].toLowerCase()
        if (scheme === "http" || scheme === "https" || scheme === "about" || scheme === "data" || scheme === "blob")
            return
        request.action = WebEngineNavigationRequest.IgnoreRequest
        Views.openOutside(request.url.toString())
    }
}
