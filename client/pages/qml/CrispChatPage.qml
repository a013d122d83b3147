import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// The Crisp chat (CustomerServicePage): the engine check, the website
// identifier's error with Retry, a spinner until it is known, then the chat.
Item {
    id: page
    objectName: "crispChatPage"
    property var model: null
    property var profile: null

    WebView2UnavailableView {
        anchors.fill: parent
        visible: !!page.model && !page.model.runtimeAvailable
        onRecheck: page.model.recheck()
    }
    ChatErrorColumn {
        anchors.centerIn: parent
        width: Math.max(0, Math.min(parent.width - 48, 420))
        visible: !!page.model && page.model.runtimeAvailable && page.model.errorText !== ""
        text: page.model ? page.model.errorText : ""
        buttonText: Texts.retry
        refreshIcon: false
        onPressed: page.model.retry()
    }
    QQC.BusyIndicator {
        anchors.centerIn: parent
        running: visible
        visible: !!page.model && page.model.runtimeAvailable && page.model.errorText === "" && !page.model.widget
    }
    ChatLoadView {
        anchors.fill: parent
        visible: !!page.model && page.model.runtimeAvailable && page.model.errorText === "" && !!page.model.widget
        model: page.model ? page.model.widget : null
        profile: page.profile
        maxContentWidth: 559
    }
}
