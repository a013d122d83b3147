import QtQuick
import QtTest
import Talvane.Widgets

Item {
    id: root
    width: 600
    height: 400

    Component {
        id: card
        CommonCard {
            width: 100
            height: 60
            Item {}
        }
    }
    Component {
        id: overlay
        Rectangle { objectName: "overlay"; anchors.fill: parent }
    }

    TestCase {
        name: "Theme"

        function cleanup() { Theme.dark = false }

        // Every role the generator makes is readable from the theme.
        function test_rolesReachTheTheme() {
            for (const dark of [false, true]) {
                Theme.dark = dark
                const colors = Theme.scheme.colors
                for (const role in colors) {
                    const name = role.startsWith("on") ? "textOn" + role.substring(2) : role
                    verify(Theme[name] !== undefined, name)
                    verify(Qt.colorEqual(Theme[name], colors[role]), name + (dark ? " dark" : " light"))
                }
            }
            // Dark text on light surfaces and the other way round.
            Theme.dark = false
            verify(Theme.textOnSurface.hslLightness < 0.2 && Theme.surface.hslLightness > 0.9)
            Theme.dark = true
            verify(Theme.textOnSurface.hslLightness > 0.8 && Theme.surface.hslLightness < 0.15)
        }

        function test_alphaHelper() {
            const c = Theme.alpha(Qt.rgba(1, 0, 0, 1), 77)
            compare(Math.round(c.a * 255), 77)
        }
    }

    Component {
        id: header
        InfoHeader { width: 300; info: ({ label: "Traffic", iconName: "info" }) }
    }
    Component {
        id: action
        Rectangle { width: 24; height: 24 }
    }

    TestCase {
        name: "InfoHeader"

        function test_actionsShrinkTheSpacing() {
            const plain = createTemporaryObject(header, root)
            compare(plain.verticalInset, 16)
            compare(plain.actionsHeight, 0)
            verify(!findChild(plain, "actionsBox").visible)
            const busy = createTemporaryObject(header, root, { actions: [action.createObject(root), action.createObject(root)] })
            compare(busy.verticalInset, 8)
            verify(busy.actionsHeight > 16 && busy.actionsHeight < 40)
            verify(findChild(busy, "actionsBox").visible)
        }
    }

    Component {
        id: emoji
        EmojiText {}
    }

    TestCase {
        name: "EmojiText"

        // Rich text only where an emoji needs its family; any other name is
        // shown as it is written, markup included.
        function test_format_data() {
            return [
                { tag: "plain name", text: "Tokyo 01", rich: false },
                { tag: "markup in a name", text: "a <b>b</b> & c", rich: false },
                { tag: "flag", text: "\u{1F1EF}\u{1F1F5} Tokyo", rich: true },
                { tag: "emoji only", text: "\u{1F680}", rich: true },
            ]
        }
        function test_format(data) {
            const t = createTemporaryObject(emoji, root, { plainText: data.text })
            compare(t.textFormat, data.rich ? Text.RichText : Text.PlainText)
            if (data.rich)
                verify(t.text.indexOf("<span") >= 0, t.text)
            else
                compare(t.text, data.text)
        }
    }

    TestCase {
        name: "CommonCardHeader"
        when: windowShown

        // The header is made only for a card that has one, and the card's
        // height follows it.
        function test_headerOnlyWithInfo() {
            const bare = createTemporaryObject(card, root)
            const withInfo = createTemporaryObject(card, root, { info: { label: "Traffic", iconName: "info" } })
            verify(!findChild(bare, "actionsBox"), "no header without info")
            verify(findChild(withInfo, "actionsBox"), "a header with info")
            verify(withInfo.implicitHeight > bare.implicitHeight + 16)
            bare.info = { label: "Traffic", iconName: "info" }
            tryVerify(function () { return findChild(bare, "actionsBox") !== null })
            tryCompare(bare, "implicitHeight", withInfo.implicitHeight)
            bare.info = null
            tryVerify(function () { return findChild(bare, "actionsBox") === null })
        }
    }

    TestCase {
        name: "CommonCard"
        when: windowShown

        function alphaOf(c) { return Math.round(c.a * 255) }
        function sameRgb(a, b) { return Qt.colorEqual(Qt.rgba(a.r, a.g, a.b, 1), Qt.rgba(b.r, b.g, b.b, 1)) }

        function test_borders_data() {
            return [
                { tag: "error filled idle", err: true, type: "filled", sel: false, active: false, role: "error", a: 255 },
                { tag: "error filled selected active", err: true, type: "filled", sel: true, active: true, role: "error", a: 255 },
                { tag: "error plain selected idle", err: true, type: "plain", sel: true, active: false, role: "error", a: 153 },
                { tag: "error plain selected active", err: true, type: "plain", sel: true, active: true, role: "error", a: 204 },
                { tag: "error plain idle", err: true, type: "plain", sel: false, active: false, role: "error", a: 77 },
                { tag: "error plain active", err: true, type: "plain", sel: false, active: true, role: "error", a: 97 },
                { tag: "filled idle", err: false, type: "filled", sel: false, active: false, role: "", a: 0 },
                { tag: "filled selected active", err: false, type: "filled", sel: true, active: true, role: "", a: 0 },
                { tag: "plain selected idle", err: false, type: "plain", sel: true, active: false, role: "primary", a: 255 },
                { tag: "plain selected active", err: false, type: "plain", sel: true, active: true, role: "primary", a: 204 },
                { tag: "plain idle", err: false, type: "plain", sel: false, active: false, role: "surfaceContainerHighest", a: 255 },
                { tag: "plain active", err: false, type: "plain", sel: false, active: true, role: "primary", a: 153 },
            ]
        }
        function test_borders(data) {
            const c = createTemporaryObject(card, root, { type: data.type, isSelected: data.sel, isError: data.err,
                                                          pressHandler: function () {} })
            c.down = data.active
            compare(c.active, data.active)
            compare(alphaOf(c.borderColor), data.a)
            compare(c.hasBorder, data.a > 0)
            if (data.role !== "")
                verify(sameRgb(c.borderColor, Theme[data.role]), data.role)
        }

        function test_colours_data() {
            return [
                { tag: "filled", type: "filled", sel: false, err: false, bg: "surfaceContainerHigh", bgA: 255, fg: "textOnSurfaceVariant", icon: "primary" },
                { tag: "filled selected", type: "filled", sel: true, err: false, bg: "secondaryContainer", bgA: 204, fg: "textOnSecondaryContainer", icon: "primary" },
                { tag: "plain", type: "plain", sel: false, err: false, bg: "surfaceContainerLow", bgA: 255, fg: "textOnSurfaceVariant", icon: "primary" },
                { tag: "plain selected error", type: "plain", sel: true, err: true, bg: "secondaryContainer", bgA: 255, fg: "error", icon: "error" },
            ]
        }
        function test_colours(data) {
            const c = createTemporaryObject(card, root, { type: data.type, isSelected: data.sel, isError: data.err })
            verify(sameRgb(c.backgroundColor, Theme[data.bg]))
            compare(alphaOf(c.backgroundColor), data.bgA)
            verify(Qt.colorEqual(c.foregroundColor, Theme[data.fg]))
            verify(Qt.colorEqual(c.iconColor, Theme[data.icon]))
        }

        function test_shapeAndPressing() {
            const plain = createTemporaryObject(card, root)
            compare(plain.topRadius, 14)
            compare(plain.bottomRadius, 14)
            compare(plain.leftPadding, 0)
            // Without a handler the card is disabled.
            verify(!plain.enabled)
            const square = createTemporaryObject(card, root, { radius: 0 })
            compare(square.topRadius, 0)
            const shaped = createTemporaryObject(card, root, { radius: 5, shape: { top: 24, bottom: 0 } })
            compare(shaped.topRadius, 24)
            compare(shaped.bottomRadius, 0)
            let pressed = 0
            const live = createTemporaryObject(card, root, { pressHandler: function () { pressed++ } })
            mouseClick(live)
            compare(pressed, 1)
        }

        function test_selectedOverlay_data() {
            return [
                { tag: "selected with overlay", sel: true, overlay: true, shown: true },
                { tag: "not selected", sel: false, overlay: true, shown: false },
                { tag: "selected without overlay", sel: true, overlay: false, shown: false },
            ]
        }
        function test_selectedOverlay(data) {
            const c = createTemporaryObject(card, root, { isSelected: data.sel,
                                                          selectedOverlay: data.overlay ? overlay.createObject(null) : null })
            const holder = findChild(c, "overlayHolder")
            compare(holder.visible, data.shown)
            if (data.shown) {
                compare(holder.width, c.availableWidth)
                compare(holder.height, c.availableHeight)
            }
        }
    }
}
