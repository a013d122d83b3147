import QtQuick
import Talvane.Widgets.Native

// The kit's multi-column grid: children (GridItem, or any item as one column
// of its own height) go to the lowest free place, leftmost first. See
// RenderGrid.
RenderGrid {}
