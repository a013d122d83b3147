import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// The frame of the registration and password reset pages: wide, a dark
// side pane with a badge beside a centred column; narrow, the title over a
// card. The back arrow sits above everything. The form goes in `form`.
Rectangle {
    id: frame
    property string title
    property string subtitle
    property string badge
    property string errorText
    // Only a spinner with this text in place of the content (while loading).
    property string waitingText: ""
    default property alias form: formColumn.data
    readonly property bool wide: width > 600
    signal back()
    color: wide ? Theme.surface : (Theme.dark ? Theme.surface : Theme.primary)

    // ---- narrow, light: primary to primary at 80 %
    Rectangle {
        anchors.fill: parent
        visible: !frame.wide && !Theme.dark
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Theme.primary }
            GradientStop { position: 1; color: Theme.alpha(Theme.primary, 204) }
        }
    }

    Column {
        anchors.centerIn: parent
        visible: frame.waitingText !== ""
        spacing: 16
        QQC.BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: frame.waitingText
            font: Theme.bodyLarge
            color: frame.wide || Theme.dark ? Theme.textOnSurface : Theme.textOnPrimary
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        visible: frame.waitingText === ""
        // ---- wide: the side pane
        Rectangle {
            visible: frame.wide
            Layout.fillHeight: true
            Layout.preferredWidth: frame.width * 0.4
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.darker(Theme.primary, Theme.dark ? 2.4 : 1.5) }
                GradientStop { position: 1; color: Qt.darker(Theme.tertiary, Theme.dark ? 2.8 : 1.8) }
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 20
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 120; height: 120; radius: 60
                    color: Qt.rgba(1, 1, 1, 0.16)
                    Text { anchors.centerIn: parent; text: frame.badge; font.pixelSize: 56; color: "white" }
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: frame.title
                    wrapMode: Text.Wrap
                    color: "white"
                    font: Theme.style(30, Font.Bold)
                }
            }
        }
        // ---- the form column
        QQC.ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            contentHeight: Math.max(frame.height, outer.implicitHeight + 96)
            Item {
                width: scroll.availableWidth
                height: scroll.contentHeight
                ColumnLayout {
                    id: outer
                    anchors.centerIn: parent
                    width: frame.wide ? Math.min(420, parent.width - 48) : Math.min(400, frame.width * 0.9)
                    spacing: 16
                    Text {
                        text: frame.title
                        Layout.fillWidth: true
                        horizontalAlignment: frame.wide ? Text.AlignLeft : Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font: Theme.style(26, Font.Bold)
                        color: frame.wide || Theme.dark ? Theme.textOnSurface : Theme.textOnPrimary
                    }
                    Text {
                        text: frame.subtitle
                        Layout.fillWidth: true
                        horizontalAlignment: frame.wide ? Text.AlignLeft : Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font: Theme.bodyMedium
                        color: frame.wide || Theme.dark ? Theme.textOnSurfaceVariant : Theme.alpha(Theme.textOnPrimary, 220)
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: card.implicitHeight + (frame.wide ? 0 : 48)
                        radius: frame.wide ? 0 : 20
                        color: frame.wide ? "transparent" : Theme.surfaceContainerLow
                        ColumnLayout {
                            id: card
                            anchors.fill: parent
                            anchors.margins: frame.wide ? 0 : 24
                            spacing: 12
                            LoginErrorBanner {
                                objectName: "formErrorBox"
                                visible: frame.errorText !== ""
                                message: frame.errorText
                                Layout.fillWidth: true
                            }
                            ColumnLayout {
                                id: formColumn
                                Layout.fillWidth: true
                                spacing: 12
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- back, over everything
    QQC.RoundButton {
        objectName: "formBack"
        x: 8; y: 8
        flat: true
        text: "\u2190"
        font.pixelSize: 22
        palette.buttonText: "white"
        contentItem: Text {
            text: "\u2190"
            font.pixelSize: 22
            color: frame.wide || !Theme.dark ? "white" : Theme.textOnSurface
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: frame.back()
    }
}
