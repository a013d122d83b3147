import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets

// The chat's web view with its white loading cover, or the error view with
// the counted retry button (Crisp's widget and the Salesmartly page).
Rectangle {
    id: stack
    objectName: "chatLoadView"
    // loadingState, errorText, canRetry, retryText, host, retry()
    property var model: null
    property var profile: null
    // The content's greatest width (none when 0), centred.
    property real maxContentWidth: 0
    // The chat itself is a white page; the error view follows the theme.
    color: stack.model && stack.model.loadingState === "error" ? Theme.surface : "white"

    Item {
        id: content
        anchors.horizontalCenter: parent.horizontalCenter
        width: stack.maxContentWidth > 0 ? Math.min(parent.width, stack.maxContentWidth) : parent.width
        height: parent.height

        Loader {
            id: web
            anchors.fill: parent
            active: !!stack.model && stack.model.host.webViewShown && !!stack.profile
            sourceComponent: ChatWebView { host: stack.model.host; profile: stack.profile }
        }
        Rectangle {
            objectName: "chatLoadingCover"
            anchors.fill: parent
            visible: !!stack.model && stack.model.loadingState === "loading"
            color: "white"
            QQC.BusyIndicator { anchors.centerIn: parent; running: parent.visible }
        }
        ChatErrorColumn {
            visible: !!stack.model && stack.model.loadingState === "error"
            anchors.centerIn: parent
            width: Math.max(0, Math.min(parent.width - 48, 420))
            text: stack.model ? stack.model.errorText : ""
            buttonText: stack.model && stack.model.canRetry ? stack.model.retryText : ""
            onPressed: stack.model.retry()
        }
    }
}
