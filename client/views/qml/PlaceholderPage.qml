import QtQuick
import Talvane.Widgets
import Talvane.L10n

// A page of the shell whose screen comes with its own part of the client.
Rectangle {
    property string page
    color: Theme.surface
    NullStatus {
        anchors.fill: parent
        label: Texts.nullTip(Texts.text(page === "profile" ? "profileDesc" : page))
    }
}
