import QtQuick
import Talvane.Widgets.Native

// The short form of the scaffold: title, actions and body only.
CommonScaffold {}
