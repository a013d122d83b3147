import QtQuick
import Talvane.Widgets.Native

// Keeps its content alive (built, with its state) while a lazily built list
// or page view scrolls it out and destroys the delegate, as long as `keep`
// is on. The content is parked on the view under `key` and taken back by the
// next scope with the same key; it goes when the view goes.
Item {
    id: scope

    property Component sourceComponent: null
    property bool keep: true
    // Which page this is; the delegate's index serves.
    property var key: undefined
    readonly property Item item: _item

    property Item _item: null
    property Item _view: null

    implicitWidth: _item ? _item.implicitWidth : 0
    implicitHeight: _item ? _item.implicitHeight : 0

    function _findView() {
        for (let p = scope.parent; p; p = p.parent)
            if (p instanceof ListView || p instanceof GridView || p instanceof PathView)
                return p
        return null
    }
    function _stash(create) {
        if (!_view)
            return null
        for (let i = 0; i < _view.children.length; ++i) {
            const o = _view.children[i]
            if (o && o.objectName === "keepScopeStash")
                return o
        }
        return create ? stashComponent.createObject(_view) : null
    }
    function _adopt(it) {
        it.parent = scope
        it.width = Qt.binding(function () { return scope.width })
        it.height = Qt.binding(function () { return scope.height })
        _item = it
    }

    Component {
        id: stashComponent
        Item {
            objectName: "keepScopeStash"
            visible: false
            property var items: ({})
        }
    }

    Component.onCompleted: {
        _view = _findView()
        const stash = _stash(false)
        const parked = stash && key !== undefined ? stash.items[key] : undefined
        if (parked) {
            delete stash.items[key]
            _adopt(parked)
            return
        }
        if (!sourceComponent)
            return
        // Owned by the view's stash, so destroying this delegate does not
        // take the content with it whenever `keep` is on by then.
        const owner = key !== undefined ? _stash(true) : null
        const it = sourceComponent.createObject(owner ? owner : scope)
        if (it)
            _adopt(it)
    }
    Component.onDestruction: {
        if (!_item)
            return
        const stash = keep && key !== undefined ? _stash(false) : null
        if (stash) {
            _item.parent = stash
            stash.items[key] = _item
        } else {
            _item.destroy()
        }
    }
}
