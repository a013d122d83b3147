import QtQuick
import QtQuick.Window
import Talvane.Widgets.Native

// Panel rich text (an HTML document or fragment, Markdown, hybrid or plain
// text) styled in the client's theme. The content is resolved again on
// every change; images outside tables are drawn by RichHtmlNetworkImage,
// and every link tap is handed to `linkTap`, whose handler decides what
// opens.
Item {
    id: view
    objectName: "richHtmlView"
    property string content
    signal linkTap(string link)

    // The width given, or the window's when none is.
    readonly property real layoutWidth: width > 0 && isFinite(width) ? width : (Window.window ? Window.window.width : 0)
    readonly property var parts: RichHtml.parts(content)
    readonly property string styleSheet: RichHtml.styles({
        primary: Theme.primary, onPrimary: Theme.textOnPrimary, onSurface: Theme.textOnSurface,
        onSurfaceVariant: Theme.textOnSurfaceVariant, primaryContainer: Theme.primaryContainer,
        outline: Theme.outline, surfaceContainerHighest: Theme.surfaceContainerHighest
    }, { h1: Theme.ap(24), h2: Theme.titleLarge.pixelSize, h3: Theme.titleMedium.pixelSize, h4: Theme.titleSmall.pixelSize })

    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: view.layoutWidth
        Repeater {
            model: view.parts
            delegate: Loader {
                required property var modelData
                width: column.width
                sourceComponent: modelData.kind === "image" ? imagePart : htmlPart
                property var part: modelData
            }
        }
    }

    Component {
        id: htmlPart
        Text {
            objectName: "richHtmlText"
            width: parent ? parent.width : 0
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            text: "<html><head><style>" + view.styleSheet + "</style></head><body>" + parent.part.html + "</body></html>"
            font: Theme.style(14)
            color: Theme.textOnSurface
            linkColor: Theme.primary
            onLinkActivated: (link) => view.linkTap(link)
            HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
        }
    }
    Component {
        id: imagePart
        RichHtmlNetworkImage {
            src: parent.part.src
            alt: parent.part.alt
            maxWidth: column.width
        }
    }
}
