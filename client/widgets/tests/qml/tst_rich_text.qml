import QtQuick
import QtTest
import Talvane.Widgets
import Talvane.Widgets.Native

Item {
    id: root
    width: 500
    height: 800

    Component { id: view; RichHtmlView { width: 400 } }
    Component { id: unbounded; RichHtmlView {} }

    TestCase {
        name: "RichHtmlView"
        when: windowShown

        function test_contentKinds_data() {
            return [
                { tag: "empty", content: "  ", shows: "" },
                { tag: "plain", content: "1 < 2", shows: "1 &lt; 2" },
                { tag: "markdown", content: "# Title\n\nSome **bold**", shows: "<strong>bold</strong>" },
                { tag: "document", content: "<html><head><title>T</title></head><body><p>Hi</p></body></html>", shows: "<p>Hi</p>" },
            ]
        }
        function test_contentKinds(data) {
            const v = createTemporaryObject(view, root, { content: data.content })
            const t = findChild(v, "richHtmlText")
            verify(t !== null)
            verify(t.text.indexOf(data.shows) >= 0, t.text)
            verify(t.text.indexOf("<title>") < 0)
            compare(v.height, v.implicitHeight)
        }

        function test_linksReachTheHandler() {
            const v = createTemporaryObject(view, root, { content: '<p><a href="https://example.com/x">link</a> and text</p>' })
            const spy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: 'linkTap' }", root)
            spy.target = v
            const t = findChild(v, "richHtmlText")
            t.linkActivated("https://example.com/x")
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "https://example.com/x")
        }

        function test_unboundedWidthUsesTheWindow() {
            const v = createTemporaryObject(unbounded, root, { content: "hello" })
            compare(v.layoutWidth, root.Window.window.width)
        }

        function test_imageWithoutAddressTakesNoSpace() {
            const v = createTemporaryObject(view, root, { content: '<p>a</p><img src=" "><img alt="x">' })
            compare(findChild(v, "richHtmlImage"), null)
        }

        function test_failedImageShowsAltAndRetries() {
            imageServer.ready = false
            const before = imageServer.requests
            const v = createTemporaryObject(view, root, {
                content: '<div>top</div><img src="' + imageServer.base + '/late.png" alt="Home page">'
            })
            const img = findChild(v, "richHtmlImage")
            verify(img !== null)
            compare(img.maxWidth, 400)
            tryVerify(function () { return imageServer.requests > before }, 5000)
            tryVerify(function () { return img.failed }, 5000)
            compare(imageServer.requests, before + 1)
            const box = findChild(img, "richHtmlImageError")
            verify(box.visible)
            imageServer.ready = true
            findChild(img, "richHtmlImageRetry").clicked()
            verify(img.loading)
            verify(findChild(img, "richHtmlImageLoading").visible)
            tryVerify(function () { return findChild(img, "richHtmlPicture").status === Image.Ready }, 5000)
            compare(imageServer.requests, before + 2)
            compare(img._retryCount, 1)
            verify(!img.failed)
            // Fitted to the width, kept in proportion, 8 above and below.
            const pic = findChild(img, "richHtmlPicture")
            compare(pic.width, 400)
            compare(pic.height, 200)
            compare(img.implicitHeight, 200 + 16)
        }

        function test_schemeRelativeAddressesGetHttps() {
            compare(RichHtml.normalizeImageUrl("//cdn.example.com/a.png"), "https://cdn.example.com/a.png")
        }
    }
}
