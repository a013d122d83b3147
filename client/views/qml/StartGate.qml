import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.Views.Models

// The root page: an empty surface while the kept session is restored, then
// the home shell (a kept token) or the login page, replaced without effect.
// It also carries the theme and language settings into the UI kit.
Item {
    id: gate
    objectName: "startGate"

    readonly property string route: stack.currentItem ? stack.currentItem.objectName : ""

    Binding { target: Theme; property: "dark"; value: Views.appearance.dark }
    Binding { target: Theme; property: "pureBlack"; value: Views.appearance.pureBlack }
    Binding { target: Theme; property: "variant"; value: Views.appearance.schemeVariant }
    Binding {
        target: Theme; property: "seed"
        value: Views.appearance.primaryColor === undefined ? "#1976D2" : Views.appearance.primaryColor
    }

    function go(route) {
        if (route === "/home")
            stack.replace(null, homeComponent, {}, QQC.StackView.Immediate)
        else if (route === "/login")
            stack.replace(null, loginComponent, {}, QQC.StackView.Immediate)
        else if (route === "/register")
            stack.push(registerComponent)
        else if (route === "/reset_password")
            stack.push(resetComponent)
        else if (route === "/change_password")
            Views.page("changePassword").open()
        else if (route === "/") {
            stack.replace(null, splashComponent, {}, QQC.StackView.Immediate)
            Views.gate.restart()
        }
    }
    // Closes a page pushed over the login page.
    function back(message) {
        if (stack.depth > 1) stack.pop()
        if (message) notify(message)
    }
    function notify(text) { toast.show(text) }

    Component { id: homeComponent; HomePage { objectName: "home" } }
    Component { id: loginComponent; LoginPage { objectName: "login" } }
    Component { id: registerComponent; RegisterPage { onClosed: gate.back(""); onSignedIn: gate.go("/home") } }
    Component { id: resetComponent; ResetPasswordPage { onClosed: (message) => gate.back(message) } }
    Component { id: splashComponent; Rectangle { objectName: "splash"; color: Theme.surface } }

    QQC.StackView {
        id: stack
        anchors.fill: parent
        initialItem: Rectangle { objectName: "splash"; color: Theme.surface }
    }

    Connections {
        target: Views.gate
        function onRouteChanged() { gate.go(Views.localOnly ? "/home" : Views.gate.route) }
    }
    Connections {
        target: Views
        function onNavigateRequested(route) { gate.go(route) }
    }
    Connections {
        target: (Views.page("changePassword").model as ChangePasswordModel)
        function onSnack(text) { gate.notify(text) }
    }
    Component.onCompleted: Views.gate.resolve()

    // The chat's sheet, and the web engine it imports, are made the first
    // time a chat opens and kept from then on.
    Loader {
        id: chatSheet
        objectName: "customerServiceLoader"
        property bool kept: false
        anchors.fill: parent
        active: kept || Views.chat.shown
        source: "CustomerServiceSheet.qml"
        onLoaded: kept = true
    }
    Toast { id: toast; z: 100 }
}
