import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// The Chatwoot chat: the engine check, the widget page under a white
// "Loading..." cover until its first load, or the error view whose Retry
// starts a new web view.
Item {
    id: page
    objectName: "chatwootChatPage"
    property var model: null
    property var profile: null
    readonly property var chatView: model ? model.webView : null

    WebView2UnavailableView {
        anchors.fill: parent
        visible: !!page.model && !page.model.runtimeAvailable
        onRecheck: page.model.recheck()
    }
    Rectangle {
        anchors.fill: parent
        visible: !!page.model && page.model.runtimeAvailable && page.model.errorText === ""
        color: "white"
        QQC.BusyIndicator {
            anchors.centerIn: parent
            running: visible
            visible: !!page.chatView && !page.chatView.ready
        }
        Loader {
            anchors.fill: parent
            active: parent.visible && !!page.chatView && page.chatView.ready && !!page.profile
            sourceComponent: ChatWebView { host: page.chatView.host; profile: page.profile }
        }
        Rectangle {
            objectName: "chatLoadingCover"
            anchors.fill: parent
            visible: !!page.model && page.model.cover
            color: "white"
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 12
                QQC.BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: Texts.loading
                    font: Theme.bodyMedium
                    // Subdued on the white cover, whatever the theme.
                    color: Theme.dark ? "#616161" : Theme.textOnSurfaceVariant
                }
            }
        }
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
}
