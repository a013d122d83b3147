import QtQuick
import QtQuick.Controls as QQC
import QtWebEngine
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Where the customer-service chat opens, from the login page or the
// account page: a side sheet 450 wide over a blurred backdrop, or the whole
// window in the mobile layout, framed with the title "Online customer
// service". The web profiles live here for the whole run: the shared one
// (Crisp, Salesmartly) and Chatwoot's own in its data folder.
Item {
    id: host
    objectName: "customerServiceSheet"
    anchors.fill: parent

    readonly property var chat: Views.chat
    // Made the first time a chat opens, so the web engine starts only then.
    // Kept outside of properties: the pages' profile bindings make them.
    readonly property var profiles: ({ shared: null, chatwoot: null, last: null })

    Component {
        id: profileComponent
        WebEngineProfile {
            // The engine's own agent, for the pages that keep it.
            property string engineAgent: ""
            offTheRecord: false
            persistentCookiesPolicy: WebEngineProfile.AllowPersistentCookies
            Component.onCompleted: engineAgent = httpUserAgent
        }
    }
    function makeProfile(name, path) {
        return profileComponent.createObject(host, { storageName: name, persistentStoragePath: path, cachePath: path + "/cache" })
    }

    // The profile for a page's web view host (the web view sets its user
    // agent). Without a host (a page that is going away) the last one
    // stays: a web view's profile is never taken from it.
    function profileFor(webHost) {
        if (!webHost)
            return profiles.last
        let p
        if (webHost.profileKind === "chatwoot" && chat.chatwootStoragePath !== "") {
            if (!profiles.chatwoot)
                profiles.chatwoot = makeProfile("chatwoot", chat.chatwootStoragePath)
            p = profiles.chatwoot
        } else {
            if (!profiles.shared)
                profiles.shared = makeProfile("customer-service", chat.sharedStoragePath)
            p = profiles.shared
        }
        profiles.last = p
        return p
    }
    function webHostOf(page, kind) {
        if (!page)
            return null
        if (kind === "crisp")
            return page.widget ? page.widget.host : null
        if (kind === "chatwoot")
            return page.webView ? page.webView.host : null
        return page.host
    }

    SideSheet {
        id: sheet
        objectName: "customerServiceSideSheet"
        maxWidth: ShellState.isMobile ? (parent ? parent.width : 450) : 450
        blur: !ShellState.isMobile
        contentComponent: Component {
            CommonScaffold {
                title: Texts.onlineCustomerService
                appBar: StoreBar {
                    width: parent ? parent.width : implicitWidth
                    title: Texts.onlineCustomerService
                    showRefresh: false
                    onBack: host.chat.close()
                }
                // One loader a service, so a page never meets another's model.
                Repeater {
                    model: [["crisp", crisp], ["chatwoot", chatwoot], ["salesmartly", salesmartly]]
                    Loader {
                        required property var modelData
                        anchors.fill: parent
                        active: !!host.chat.page && host.chat.kind === modelData[0]
                        sourceComponent: modelData[1]
                    }
                }
            }
        }
        onClosed: host.chat.close()
    }
    Component {
        id: crisp
        CrispChatPage {
            model: host.chat.page
            profile: host.profileFor(host.webHostOf(host.chat.page, "crisp"))
        }
    }
    Component {
        id: chatwoot
        ChatwootChatPage {
            model: host.chat.page
            profile: host.profileFor(host.webHostOf(host.chat.page, "chatwoot"))
        }
    }
    Component {
        id: salesmartly
        SalesmartlyChatPage {
            model: host.chat.page
            profile: host.profileFor(host.webHostOf(host.chat.page, "salesmartly"))
        }
    }

    // Made by the chat that opens first.
    Component.onCompleted: if (host.chat.shown) Qt.callLater(sheet.open)
    Connections {
        target: host.chat
        function onChanged() {
            if (host.chat.shown && !sheet.opened && !sheet.visible)
                sheet.open()
            else if (!host.chat.shown && sheet.visible)
                sheet.close()
        }
    }
}
