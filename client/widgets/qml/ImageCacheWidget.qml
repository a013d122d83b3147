import QtQuick
import Talvane.Widgets.Native

// An image from an http(s) address through the shared file cache; `fallback`
// stands in until a file is there and whenever it cannot be decoded.
Item {
    id: view
    property string url
    property Component fallback
    readonly property bool showsImage: image.status === Image.Ready
    readonly property alias cache: cached

    implicitWidth: showsImage ? image.implicitWidth : fallbackLoader.implicitWidth
    implicitHeight: showsImage ? image.implicitHeight : fallbackLoader.implicitHeight

    CachedImage {
        id: cached
        url: view.url
    }
    Image {
        id: image
        anchors.fill: parent
        source: cached.file
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        visible: status === Image.Ready
        sourceSize.width: cached.isSvg ? Math.max(1, view.width) : undefined
        sourceSize.height: cached.isSvg ? Math.max(1, view.height) : undefined
    }
    Loader {
        id: fallbackLoader
        objectName: "fallback"
        anchors.fill: parent
        active: !view.showsImage
        sourceComponent: view.fallback
    }
}
