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
    // The sheet shown last, while it is open.
    property var lastSheet: null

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
            sheets.lastSheet = popup
            popup.closed.connect(function () {
                if (sheets.lastSheet === popup)
                    sheets.lastSheet = null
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
