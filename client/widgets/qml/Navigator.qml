import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

// The page stack. pushPage chooses the route from the layout: the horizontal
// shared axis (300 ms) in the mobile layout, a 200 ms fade otherwise; it
// returns a promise of the page's result (undefined when it closes without).
QQC.StackView {
    id: nav

    // A navigator that lets pushes through to the one above it (a page's
    // own navigator in the mobile layout).
    property bool passThrough: false
    readonly property bool isTalvaneNavigator: !passThrough
    readonly property int sharedAxisDuration: 300
    readonly property int fadeDuration: 200
    // The route of the last push: "sharedAxis" or "fade".
    property string lastRoute: ""
    property var _routes: []
    property var _resolvers: []

    readonly property var _standard: [0.4, 0.0, 0.2, 1.0, 1.0, 1.0]

    function pushPage(component, properties) {
        const route = ShellState.isMobile ? "sharedAxis" : "fade"
        _useRoute(route, true)
        lastRoute = route
        return new Promise(function (resolve) {
            const props = Object.assign({}, properties || {})
            const item = nav.push(component, props)
            nav._routes.push(route)
            nav._resolvers.push(resolve)
            if (item && item.hasOwnProperty("route"))
                item.route = nav._routeOf(item)
        })
    }

    // Takes over a page that a container transform has already grown to
    // full size; `onClosed` gets its result when it is closed.
    function adoptPage(item, onClosed) {
        nav.push(item, {}, QQC.StackView.Immediate)
        _routes.push("container")
        _resolvers.push(onClosed)
    }

    // Closes the top page with a result.
    function closeTop(result) {
        if (depth <= 1 || _resolvers.length === 0)
            return
        const route = _routes.pop()
        const resolve = _resolvers.pop()
        if (route === "container") {
            nav.pop(QQC.StackView.Immediate)
        } else {
            _useRoute(route, false)
            nav.pop()
        }
        resolve(result)
    }

    function _routeOf(item) {
        return { closeWith: function (v) { if (nav.currentItem === item) nav.closeTop(v) } }
    }

    // A pop request (back key, back button): pages under a CommonPopScope
    // decide themselves whether they close.
    function requestPop() {
        const page = currentItem
        const scope = ShellState.popScopes.find(function (s) { return s && nav._isInside(s, page) })
        if (!scope) {
            closeTop(undefined)
            return
        }
        Promise.resolve(scope.popCheck ? scope.popCheck() : true).then(function (ok) {
            if (ok && nav.currentItem === page && ShellState.popScopes.indexOf(scope) >= 0)
                nav.closeTop(undefined)
        })
    }

    function _isInside(item, ancestor) {
        for (let p = item; p; p = p.parent)
            if (p === ancestor)
                return true
        return false
    }

    function _useRoute(route, forward) {
        const axis = route === "sharedAxis"
        pushEnter = axis ? axisEnter : fadeEnter
        pushExit = axis ? axisExit : fadeExit
        popEnter = axis ? axisPopEnter : fadePopEnter
        popExit = axis ? axisPopExit : fadePopExit
    }

    // Material shared axis along x: the pages move 30 px while the old one
    // fades out in the first 90 ms and the new one fades in after it.
    property Transition axisEnter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "x"; from: 30; to: 0; duration: nav.sharedAxisDuration; easing.type: Easing.BezierSpline; easing.bezierCurve: nav._standard }
            SequentialAnimation {
                PropertyAction { property: "opacity"; value: 0 }
                PauseAnimation { duration: 90 }
                NumberAnimation { property: "opacity"; to: 1; duration: 210 }
            }
        }
    }
    property Transition axisExit: Transition {
        ParallelAnimation {
            NumberAnimation { property: "x"; from: 0; to: -30; duration: nav.sharedAxisDuration; easing.type: Easing.BezierSpline; easing.bezierCurve: nav._standard }
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 90 }
        }
    }
    property Transition axisPopEnter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "x"; from: -30; to: 0; duration: nav.sharedAxisDuration; easing.type: Easing.BezierSpline; easing.bezierCurve: nav._standard }
            SequentialAnimation {
                PropertyAction { property: "opacity"; value: 0 }
                PauseAnimation { duration: 90 }
                NumberAnimation { property: "opacity"; to: 1; duration: 210 }
            }
        }
    }
    property Transition axisPopExit: Transition {
        ParallelAnimation {
            NumberAnimation { property: "x"; from: 0; to: 30; duration: nav.sharedAxisDuration; easing.type: Easing.BezierSpline; easing.bezierCurve: nav._standard }
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 90 }
        }
    }
    property Transition fadeEnter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: nav.fadeDuration }
    }
    property Transition fadeExit: Transition {
        PauseAnimation { duration: nav.fadeDuration }
    }
    property Transition fadePopEnter: Transition {
        PauseAnimation { duration: nav.fadeDuration }
    }
    property Transition fadePopExit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: nav.fadeDuration }
    }

    // The surface fills the space behind the moving pages.
    background: Rectangle { color: Theme.surface }
}
