pragma Singleton
import QtQuick
import Talvane.Widgets.Native

// Opens secondary content in the presentation the window asks for. The
// content component gets `sheetType` ("bottomSheet", "page" or "sideSheet")
// and `route` (whose closeWith(value) closes it); the promise gives the value
// it closed with, undefined when it was dismissed.
QtObject {
    id: sheets

    // The presentation of the last open call, for the shell and for tests.
    property string lastPresentation: ""
    readonly property real defaultMaxWidth: 360
    // The sheet shown last, while it is open; when it closes, the one it
    // was opened over (which Esc closes next).
    property var lastSheet: null
    property var _open: []

    function showSheet(context, component, props) {
        if (ShellState.isMobile)
            return _popup(context, bottomSheet, component, "bottomSheet", {
                isScrollControlled: !!(props && props.isScrollControlled)
            })
        return _popup(context, sideSheet, component, "sideSheet", { maxWidth: defaultMaxWidth, blur: true })
    }

    function showExtend(context, component, props) {
        const p = props || {}
        if (ShellState.isMobile || p.forceFull) {
            const nav = _navigatorOf(context)
            lastPresentation = "page"
            return nav.pushPage(component, { sheetType: "page" })
        }
        return _popup(context, sideSheet, component, "sideSheet", {
            maxWidth: p.maxWidth ? p.maxWidth : defaultMaxWidth, blur: !!p.blur
        })
    }

    // A close request from outside a sheet (a press on the barrier, Esc)
    // asks the innermost pop scope of its content first; without one the
    // sheet closes at once.
    function requestClose(sheet) {
        let scope = null
        for (let i = ShellState.popScopes.length - 1; i >= 0 && !scope; --i) {
            const s = ShellState.popScopes[i]
            for (let p = s; p && !scope; p = p.parent)
                if (p === sheet.contentItem)
                    scope = s
        }
        if (!scope) {
            sheet.close()
            return
        }
        Promise.resolve(scope.popCheck ? scope.popCheck() : true).then(function (ok) {
            if (ok && sheet.opened && ShellState.popScopes.indexOf(scope) >= 0)
                sheet.close()
        })
    }

    function _navigatorOf(context) {
        for (let p = context; p; p = p.parent)
            if (p.isTalvaneNavigator)
                return p
        return ShellState.navigator
    }

    function _popup(context, frame, component, type, frameProps) {
        lastPresentation = type
        return new Promise(function (resolve) {
            const popup = frame.createObject(context, frameProps)
            popup.contentComponent = component
            popup.sheetType = type
            sheets._open.push(popup)
            sheets.lastSheet = popup
            popup.closed.connect(function () {
                const at = sheets._open.indexOf(popup)
                if (at >= 0)
                    sheets._open.splice(at, 1)
                sheets.lastSheet = sheets._open.length > 0 ? sheets._open[sheets._open.length - 1] : null
                const r = popup.resultValue
                if (popup && typeof popup.destroy === "function")
                    popup.destroy()
                resolve(r)
            })
            popup.open()
        })
    }

    property Component bottomSheet: Component { BottomSheet {} }
    property Component sideSheet: Component { SideSheet {} }
}
