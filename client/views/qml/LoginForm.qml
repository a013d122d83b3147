import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n

// Title, error banner, the two fields, the boxes, the main button and the
// links of the login page.
ColumnLayout {
    id: form
    property var model
    property bool wide: true
    readonly property bool busy: model.loginRunning || model.autoLoginRunning
    signal navigate(string route)
    spacing: 12

    Text {
        text: Texts.login
        font: Theme.style(26, Font.Bold)
        color: Theme.textOnSurface
    }
    Text {
        text: Texts.welcomeBackPleaseLoginYourAccount
        font: Theme.bodyMedium
        color: Theme.textOnSurfaceVariant
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    LoginErrorBanner {
        objectName: "loginErrorBanner"
        visible: form.model.errorText !== ""
        message: form.model.errorText
        iconName: form.model.errorIcon
        detail: form.model.hostErrorDetail
        Layout.fillWidth: true
    }
    Text { visible: form.wide; text: Texts.email; font: Theme.labelLarge; color: Theme.textOnSurface }
    QQC.TextField {
        id: emailField
        objectName: "emailField"
        Layout.fillWidth: true
        placeholderText: form.wide ? Texts.pleaseInputYourEmail : Texts.email
        text: form.model.email
        enabled: !form.model.autoLoginRunning
        inputMethodHints: Qt.ImhEmailCharactersOnly
        focus: form.wide
        onTextEdited: form.model.email = text
        onAccepted: passwordField.forceActiveFocus()
    }
    Text {
        visible: form.model.emailError !== ""
        text: form.model.emailError
        color: Theme.error
        font: Theme.bodySmall
    }
    Text { visible: form.wide; text: Texts.password; font: Theme.labelLarge; color: Theme.textOnSurface }
    QQC.TextField {
        id: passwordField
        objectName: "passwordField"
        Layout.fillWidth: true
        placeholderText: form.wide ? Texts.pleaseInputPassword : Texts.password
        text: form.model.password
        enabled: !form.model.autoLoginRunning
        echoMode: hidden ? TextInput.Password : TextInput.Normal
        property bool hidden: true
        rightPadding: 40
        onTextEdited: form.model.password = text
        onAccepted: form.model.login()
        IconButton {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: passwordField.hidden ? "\u25C9" : "\u25CE"
            focusPolicy: Qt.NoFocus
            onClicked: passwordField.hidden = !passwordField.hidden
        }
    }
    Text {
        visible: form.model.passwordError !== ""
        text: form.model.passwordError
        color: Theme.error
        font: Theme.bodySmall
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        QQC.CheckBox {
            objectName: "rememberBox"
            text: Texts.rememberMe
            focusPolicy: Qt.NoFocus
            checked: form.model.rememberMe
            onToggled: form.model.rememberMe = checked
        }
        QQC.CheckBox {
            objectName: "autoLoginBox"
            text: Texts.autoLogin
            focusPolicy: Qt.NoFocus
            checked: form.model.autoLogin
            onToggled: form.model.autoLogin = checked
        }
    }
    QQC.Button {
        id: loginButton
        objectName: "loginButton"
        Layout.fillWidth: true
        Layout.preferredHeight: 50
        enabled: !form.busy && !form.model.configLoading
        text: form.busy ? "" : (form.model.configLoading ? Texts.loadingConfig : Texts.login)
        onClicked: form.model.login()
        background: Rectangle {
            radius: 12
            color: Theme.primary
            opacity: loginButton.enabled ? (loginButton.down ? 0.85 : 1) : 0.5
        }
        contentItem: Text {
            text: loginButton.text
            color: Theme.textOnPrimary
            font: Theme.style(16, Font.Bold)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        QQC.BusyIndicator {
            anchors.centerIn: parent
            width: 28; height: 28
            visible: form.busy
            running: visible
        }
    }
    RowLayout {
        Layout.fillWidth: true
        QQC.Button { objectName: "registerLink"; flat: true; text: Texts.registerAccount; onClicked: form.navigate("/register") }
        Item { Layout.fillWidth: true }
        QQC.Button { objectName: "forgotPasswordLink"; flat: true; text: Texts.forgotPassword; onClicked: form.navigate("/reset_password") }
    }
}
