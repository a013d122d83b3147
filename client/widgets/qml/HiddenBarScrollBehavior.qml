import QtQuick
import Talvane.Widgets.Native

// The client's scroll behaviour without any scroll bar (the side rail).
BaseScrollBehavior {
    hiddenBar: true
}
