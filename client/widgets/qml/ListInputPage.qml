import QtQuick

// The list editor: a list of texts, each shown by its text; it closes with
// the list in the page's order.
InputListEditor {
    property var items: []
    isMap: false
    initial: items
}
