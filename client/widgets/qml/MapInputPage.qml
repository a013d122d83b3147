import QtQuick

// The map editor: entries [{key, value}] shown with the key as title and
// the value as subtitle; it closes with the entries in their shown order.
// Read-only, it offers no add, edit, select, delete, reorder or reset and
// closes without a result.
InputListEditor {
    property var entries: []
    isMap: true
    initial: entries
}
