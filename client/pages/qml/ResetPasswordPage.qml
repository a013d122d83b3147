import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Password reset: the e-mail, its code and the new password.
AccountFormFrame {
    id: page
    objectName: "resetPasswordPage"
    // Made for this page; it goes with the page.
    readonly property ResetPasswordModel model: Views.page("resetPassword").make() as ResetPasswordModel
    title: Texts.retrievePassword
    subtitle: Texts.resetPasswordDesc
    badge: "\u21BA"
    errorText: model.errorText
    // Closed; the message (after a reset) is for the page below.
    signal closed(string message)
    onBack: page.closed("")

    Component.onCompleted: model.start()
    Component.onDestruction: {
        model.stop()
        Views.page("resetPassword").close()
    }
    Connections {
        target: page.model
        function onSnack(text) { toast.show(text, false) }
        function onDone(message) { page.closed(message) }
    }

    FormField {
        objectName: "resetEmail"
        wide: page.wide
        label: Texts.email
        hint: Texts.pleaseInputEmail
        text: page.model.email
        error: page.model.emailError
        hints: Qt.ImhEmailCharactersOnly
        input.focus: page.wide
        onEdited: (t) => page.model.email = t
        onAccepted: code.input.forceActiveFocus()
    }
    FormField {
        id: code
        objectName: "resetCode"
        wide: page.wide
        label: Texts.emailVerificationCode
        hint: Texts.emailVerificationCode
        text: page.model.emailCode
        error: page.model.emailCodeError
        onEdited: (t) => page.model.emailCode = t
        onAccepted: newPassword.input.forceActiveFocus()
        CountdownSendButton {
            countdown: page.model.countdown
            busy: page.model.busy
            onClicked: page.model.sendCode()
        }
    }
    FormField {
        id: newPassword
        objectName: "resetNewPassword"
        wide: page.wide
        label: Texts.newPassword
        hint: Texts.newPassword
        secret: true
        text: page.model.newPassword
        error: page.model.newPasswordError
        onEdited: (t) => page.model.newPassword = t
        onAccepted: if (!page.model.busy) page.model.submit()
    }
    FilledButton {
        objectName: "resetButton"
        Layout.fillWidth: true
        Layout.preferredHeight: 50
        Layout.topMargin: 4
        text: Texts.resetPassword
        busy: page.model.busy
        enabled: !page.model.busy
        onClicked: page.model.submit()
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 2
        Text { text: Texts.rememberPassword; font: Theme.bodyMedium; color: Theme.textOnSurfaceVariant }
        QQC.Button {
            objectName: "backToLogin"
            flat: true
            Material.foreground: Theme.primary
            text: Texts.backToLogin
            onClicked: page.closed("")
        }
    }

    Toast { id: toast; parent: page; z: 10 }
}
