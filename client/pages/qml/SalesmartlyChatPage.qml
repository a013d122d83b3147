import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// The Salesmartly chat: a spinner until the kept chat state was read, the
// engine check, then the chat with its cover and error view.
Item {
    id: page
    objectName: "salesmartlyChatPage"
    property var model: null
    property var profile: null

    QQC.BusyIndicator {
        anchors.centerIn: parent
        running: visible
        visible: !!page.model && !page.model.storeRead
    }
    WebView2UnavailableView {
        anchors.fill: parent
        visible: !!page.model && page.model.storeRead && !page.model.runtimeAvailable
        onRecheck: page.model.recheck()
    }
    ChatLoadView {
        anchors.fill: parent
        visible: !!page.model && page.model.storeRead && page.model.runtimeAvailable
        model: page.model
        profile: page.profile
    }
}
