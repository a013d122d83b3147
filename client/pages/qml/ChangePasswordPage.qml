import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The password change: the current password and the new one twice.
Rectangle {
    id: page
    objectName: "changePasswordPage"
    // Made for this showing by its page slot.
    required property ChangePasswordModel model
    signal closed()
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StoreBar {
            Layout.fillWidth: true
            title: Texts.changePassword
            showRefresh: false
            onBack: page.closed()
        }
        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: column.implicitHeight + 48
            ColumnLayout {
                id: column
                y: 24
                width: Math.min(scroller.width - 40, 420)
                x: (scroller.width - width) / 2
                spacing: 14
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 80; implicitHeight: 80; radius: 40
                    color: Theme.primaryContainer
                    Text { anchors.centerIn: parent; text: "\u21BA"; font.pixelSize: 34; color: Theme.textOnPrimaryContainer }
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: Texts.changePassword
                    font: Theme.style(22, Font.Bold)
                    color: Theme.textOnSurface
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Texts.pleaseInputCurrentAndNewPassword
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.textOnSurfaceVariant
                }
                FormField {
                    objectName: "currentPassword"
                    label: Texts.currentPassword
                    hint: Texts.pleaseInputCurrentPassword
                    secret: true
                    text: page.model.currentPassword
                    error: page.model.currentError
                    onEdited: (t) => page.model.currentPassword = t
                }
                FormField {
                    objectName: "newPassword"
                    label: Texts.newPassword
                    hint: Texts.pleaseInputNewPassword
                    secret: true
                    text: page.model.newPassword
                    error: page.model.newError
                    onEdited: (t) => page.model.newPassword = t
                }
                FormField {
                    objectName: "confirmPassword"
                    label: Texts.confirmNewPassword
                    hint: Texts.inputNewPasswordAgain
                    secret: true
                    text: page.model.confirmation
                    error: page.model.confirmationError
                    onEdited: (t) => page.model.confirmation = t
                    onAccepted: if (!page.model.busy) page.model.submit()
                }
                FilledButton {
                    objectName: "confirmModify"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    Layout.topMargin: 6
                    text: Texts.confirmModify
                    busy: page.model.busy
                    enabled: !page.model.busy
                    onClicked: page.model.submit()
                }
            }
        }
    }
}
