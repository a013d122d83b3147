import QtQuick
import Talvane.Widgets.Native

// The container transform: `source` (the closed view) grows into `page` over
// 300 ms while the page fades in between 20 % and 40 % of the way; closing
// runs it back. open() returns a promise of the page's result.
Item {
    id: oc

    property Item source
    property Component page
    readonly property int duration: 300
    property bool running: anim.running
    property Item _page: null
    property Item _nav: null
    property var _resolve: null
    property rect _from

    function open() {
        return new Promise(function (resolve) {
            oc._nav = Sheets._navigatorOf(source)
            oc._resolve = resolve
            const r = source.mapToItem(_nav, 0, 0, source.width, source.height)
            oc._from = Qt.rect(r.x, r.y, r.width, r.height)
            layer_.parent = _nav
            snapshot.sourceItem = source
            _page = page.createObject(pageHolder, { width: _nav.width, height: _nav.height })
            if (_page.hasOwnProperty("sheetType"))
                _page.sheetType = "page"
            if (_page.hasOwnProperty("route"))
                _page.route = { closeWith: function (v) { if (oc._nav.currentItem === oc._page) oc._nav.closeTop(v) } }
            source.opacity = 0
            anim.forward = true
            anim.restart()
        })
    }

    function _shrink(value) {
        if (!_page)
            return
        _result = value
        _page.parent = pageHolder
        anim.forward = false
        layer_.visible = true
        anim.restart()
    }
    property var _result

    // t: linear progress, 0 closed and 1 open.
    property real t: 0
    readonly property real curved: _ease(t)
    function _ease(x) { return Theme.cubic(0.4, 0.0, 0.2, 1.0, x) }
    readonly property real openOpacity: t <= 0.2 ? 0 : (t >= 0.4 ? 1 : (t - 0.2) / 0.2)

    SequentialAnimation {
        id: anim
        property bool forward: true
        NumberAnimation { target: oc; property: "t"; to: anim.forward ? 1 : 0; duration: oc.duration }
        ScriptAction {
            script: {
                if (anim.forward) {
                    layer_.visible = false
                    oc._nav.adoptPage(oc._page, function (v) { oc._shrink(v) })
                } else {
                    layer_.visible = false
                    oc.source.opacity = 1
                    oc._page.destroy()
                    oc._page = null
                    oc._resolve(oc._result)
                }
            }
        }
    }

    Rectangle {
        id: layer_
        parent: oc
        visible: oc.t > 0 && oc.t < 1 || anim.running
        z: 1000
        x: oc._from.x * (1 - oc.curved)
        y: oc._from.y * (1 - oc.curved)
        width: oc._from.width + ((parent ? parent.width : 0) - oc._from.width) * oc.curved
        height: oc._from.height + ((parent ? parent.height : 0) - oc._from.height) * oc.curved
        color: Theme.surface
        clip: true
        antialiasing: true

        ShaderEffectSource {
            id: snapshot
            live: false
            hideSource: false
            width: oc._from.width
            height: oc._from.height
            transformOrigin: Item.TopLeft
            scale: oc._from.width > 0 ? layer_.width / oc._from.width : 1
        }
        Item {
            id: pageHolder
            opacity: oc.openOpacity
            width: oc._nav ? oc._nav.width : 0
            height: oc._nav ? oc._nav.height : 0
        }
    }
}
