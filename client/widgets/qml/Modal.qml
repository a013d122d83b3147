pragma Singleton
import QtQuick
import Talvane.Widgets.Native

// Shows a dialog component over the whole window and returns a promise of
// the value the dialog closes with; dismissing it gives undefined.
QtObject {
    id: modal
    // The dialog shown last, while it is open.
    property var lastDialog: null

    // `context` is any item of the window; `options.dismissible` (default
    // true) lets a tap outside close the dialog.
    function showCommonDialog(context, component, properties, options) {
        return new Promise(function (resolve, reject) {
            const props = Object.assign({}, properties || {})
            const dialog = component.createObject(context, props)
            if (!dialog) {
                reject(component.errorString())
                return
            }
            if (options && options.dismissible === false)
                dialog.closePolicy = 0
            if (options && options.blur === false)
                dialog.blur = false
            modal.lastDialog = dialog
            dialog.closed.connect(function () {
                if (modal.lastDialog === dialog)
                    modal.lastDialog = null
                const r = dialog.resultValue
                if (dialog && typeof dialog.destroy === "function")
                    dialog.destroy()
                resolve(r)
            })
            dialog.open()
        })
    }
}
