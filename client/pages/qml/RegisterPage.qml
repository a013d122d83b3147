import QtQuick
import QtQuick.Controls as QQC
import QtQuick.Controls.Material
import QtQuick.Layouts
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Registration: the options the panel asks for, the e-mail code, the
// registration and its sign-in.
AccountFormFrame {
    id: page
    objectName: "registerPage"
    // Made for this page; it goes with the page.
    readonly property RegisterModel model: Views.page("registration").make() as RegisterModel
    title: Texts.createAccount
    subtitle: Texts.joinUs
    badge: "\u263A"
    errorText: model.errorText
    waitingText: model.loadingOptions ? Texts.loadingConfig : ""
    signal closed()
    signal signedIn()
    onBack: page.closed()

    Component.onCompleted: model.start()
    // Untyped on purpose: a string list's index as a script array's, and the
    // web view that is loaded by name.
    function indexIn(list, text) { return list.indexOf(text) }
    function reloadCheck(view) { view.reload_() }
    Component.onDestruction: {
        model.stop()
        Views.page("registration").close()
    }
    Connections {
        target: page.model
        function onSnack(text) { toast.show(text, false) }
        function onNavigateHome() { page.signedIn() }
    }

    FormField {
        id: email
        objectName: "registerEmail"
        wide: page.wide
        label: Texts.email
        hint: page.model.suffixes.length > 0 ? Texts.emailInput : Texts.pleaseInputFullEmail
        text: page.model.email
        error: page.model.emailError
        hints: Qt.ImhEmailCharactersOnly
        input.focus: page.wide
        onEdited: (t) => page.model.email = t
        onAccepted: password.input.forceActiveFocus()
        QQC.ComboBox {
            objectName: "suffixBox"
            visible: page.model.suffixes.length > 0
            implicitWidth: 160
            implicitHeight: 36
            model: page.model.suffixes
            displayText: currentIndex < 0 ? "@" + Texts.domainInput : currentText
            currentIndex: page.indexIn(page.model.suffixes, page.model.selectedSuffix)
            onActivated: (i) => page.model.selectedSuffix = page.model.suffixes[i]
        }
    }
    FormField {
        id: password
        objectName: "registerPassword"
        wide: page.wide
        label: Texts.password
        hint: Texts.pleaseInputPassword
        secret: true
        text: page.model.password
        error: page.model.passwordError
        onEdited: (t) => page.model.password = t
    }
    FormField {
        objectName: "registerInvite"
        wide: page.wide
        label: page.model.inviteRequired ? Texts.inviteCodeInputRequired : Texts.inviteCodeInput
        hint: page.model.inviteRequired ? Texts.inviteCodeInputRequiredDesc : Texts.inviteCodeInputDesc
        text: page.model.inviteCode
        error: page.model.inviteError
        onEdited: (t) => page.model.inviteCode = t
    }
    RowLayout {
        visible: page.model.captchaOn
        Layout.fillWidth: true
        spacing: 8
        FormField {
            objectName: "registerCaptcha"
            wide: page.wide
            label: Texts.registerCaptcha
            hint: Texts.registerCaptchaHint
            text: page.model.captchaAnswer
            error: page.model.captchaError
            onEdited: (t) => page.model.captchaAnswer = t
        }
        Rectangle {
            objectName: "captchaTile"
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: page.model.captchaError !== "" ? 20 : 0
            implicitWidth: 104; implicitHeight: 44
            radius: 8
            clip: true
            color: Theme.surfaceContainerHighest
            border.color: Theme.outlineVariant
            Image {
                anchors.fill: parent
                visible: page.model.captchaImage !== ""
                source: page.model.captchaImage
                fillMode: Image.PreserveAspectCrop
            }
            Text {
                anchors.centerIn: parent
                visible: page.model.captchaImage === ""
                text: "\u21BB"
                font.pixelSize: 20
                color: Theme.textOnSurfaceVariant
            }
            MouseArea { anchors.fill: parent; onClicked: page.model.loadCaptcha() }
        }
    }
    Text {
        visible: page.model.turnstileShown && page.wide
        text: Texts.securityVerification
        font: Theme.labelLarge
        color: Theme.textOnSurface
    }
    Loader {
        id: turnstile
        objectName: "registerTurnstile"
        visible: page.model.turnstileShown
        active: page.model.turnstileShown
        Layout.fillWidth: true
        Layout.preferredHeight: 72
        // By name: without the web engine the form still works.
        source: "TurnstileWebView.qml"
        onLoaded: item.check = page.model.securityCheck
    }
    Connections {
        target: page.model.securityCheck
        // A refused registration spent the token: the check runs again.
        function onOpenChanged() { if (page.model.securityCheck.open && turnstile.item) page.reloadCheck(turnstile.item) }
    }
    FormField {
        objectName: "registerCode"
        visible: page.model.emailCodeRequired
        wide: page.wide
        label: Texts.emailVerificationCode
        hint: Texts.emailVerificationCode
        text: page.model.emailCode
        error: page.model.emailCodeError
        onEdited: (t) => page.model.emailCode = t
        CountdownSendButton {
            countdown: page.model.countdown
            busy: page.model.busy
            onClicked: page.model.sendCode()
        }
    }
    FilledButton {
        objectName: "registerButton"
        Layout.fillWidth: true
        Layout.preferredHeight: 50
        Layout.topMargin: 4
        text: Texts.register_
        busy: page.model.busy
        enabled: !page.model.busy
        onClicked: page.model.submit()
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 2
        Text { text: Texts.alreadyHaveAccount; font: Theme.bodyMedium; color: Theme.textOnSurfaceVariant }
        QQC.Button {
            objectName: "backToLogin"
            flat: true
            Material.foreground: Theme.primary
            text: Texts.backToLogin
            onClicked: page.closed()
        }
    }

    Toast { id: toast; parent: page; z: 10 }
}
