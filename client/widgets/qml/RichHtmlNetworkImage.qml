import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets.Native
import Talvane.L10n

// One image of panel rich text: fetched with its own request headers
// through the shared file cache, a spinner while it loads, and on failure
// a box with its alt text and a retry button that asks again.
Item {
    id: box
    objectName: "richHtmlImage"
    property string src
    property real maxWidth: 0
    property string alt
    property int _retryCount: 0

    readonly property string address: RichHtml.normalizeImageUrl(src)
    readonly property bool failed: cached.failed || image.status === Image.Error
    readonly property bool loading: !failed && image.status !== Image.Ready
    readonly property int decodeWidth: RichHtml.decodeWidth(maxWidth, Screen.devicePixelRatio)

    function _retry() {
        _retryCount += 1
        cached.reload()
    }

    width: maxWidth
    implicitHeight: address === "" ? 0 : frame.height + 16
    visible: address !== ""

    CachedImage {
        id: cached
        url: box.address
        headers: RichHtml.headers(box.address)
    }

    Item {
        id: frame
        y: 8
        width: box.maxWidth
        height: box.failed ? errorBox.height : box.loading ? 140 : image.height
        clip: true

        Image {
            id: image
            objectName: "richHtmlPicture"
            anchors.horizontalCenter: parent.horizontalCenter
            // Fitted to the view's width, in proportion.
            width: box.maxWidth
            height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            source: cached.file
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            sourceSize.width: box.decodeWidth
            opacity: status === Image.Ready ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }

        QQC.BusyIndicator {
            objectName: "richHtmlImageLoading"
            anchors.centerIn: parent
            visible: box.loading
            running: visible
            implicitWidth: 36
            implicitHeight: 36
        }

        Rectangle {
            id: errorBox
            objectName: "richHtmlImageError"
            visible: box.failed
            width: box.maxWidth
            height: errorColumn.implicitHeight + 24
            radius: 8
            color: Theme.alpha(Theme.errorContainer, 0.35 * 255)
            border.width: 1
            border.color: Theme.alpha(Theme.outlineVariant, 0.5 * 255)
            Column {
                id: errorColumn
                x: 12
                y: 12
                width: parent.width - 24
                CommonIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    iconName: "broken_image"
                    color: Theme.error
                }
                Item { width: 1; height: box.alt !== "" ? 6 : 0 }
                Text {
                    width: parent.width
                    visible: box.alt !== ""
                    text: box.alt
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font: Theme.style(12)
                    color: Theme.textOnErrorContainer
                }
                Item { width: 1; height: 8 }
                QQC.Button {
                    objectName: "richHtmlImageRetry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    flat: true
                    text: Texts.retry
                    icon.source: Theme.icon("refresh")
                    icon.width: 16
                    icon.height: 16
                    onClicked: box._retry()
                }
            }
        }
    }
}
