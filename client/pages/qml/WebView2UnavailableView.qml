import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Shown instead of a chat when the web engine is missing: a download link
// and the re-check of the page that shows it.
Item {
    id: view
    objectName: "webView2Unavailable"
    // The page's re-check; the engine check's kept result is cleared first.
    signal recheck()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.max(0, Math.min(view.width - 48, 420))
        spacing: 16
        CommonIcon {
            Layout.alignment: Qt.AlignHCenter
            iconName: "error"
            size: 64
            color: Theme.error
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.webView2NotInstalled
            font.pixelSize: 18
            font.bold: true
            color: Theme.error
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.webView2NotInstalledDesc
            font: Theme.bodyMedium
            color: Theme.textOnSurface
        }
        FilledButton {
            objectName: "downloadWebView2"
            Layout.alignment: Qt.AlignHCenter
            text: "\u2913  " + Texts.downloadWebView2
            onClicked: Views.chat.openDownloadPage()
        }
        QQC.Button {
            objectName: "webView2Retry"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            font.capitalization: Font.MixedCase
            text: Texts.iHaveInstalledRetry
            onClicked: view.recheck()
        }
    }
}
