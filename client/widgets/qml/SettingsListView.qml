import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets.Native

// A lazily built list of rows with 16 px below the last one.
ListView {
    bottomMargin: 16
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    QQC.ScrollBar.vertical: CommonScrollBar {}
}
