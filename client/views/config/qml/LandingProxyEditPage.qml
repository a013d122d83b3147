import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// Adds or edits one landing proxy. Each field is checked once the user has
// touched it; Save closes the page with the item, back with nothing.
BaseScaffold {
    id: page
    objectName: "landingProxyEditPage"
    property string sheetType: "page"
    // The list page's model (it pushes this page), for the checks and the
    // item.
    required property LandingProxyModel model
    property var item: null
    property bool submitted: false
    property bool showPassword: false
    readonly property string serverError: (serverField.touched || submitted) ? page.model.serverError(serverField.text) : ""
    readonly property string portError: (portField.touched || submitted) ? page.model.portError(portField.text) : ""

    title: item ? Texts.landingProxyEditTitle : Texts.landingProxyAddTitle

    function save() {
        submitted = true
        if (page.model.serverError(serverField.text) !== "" || page.model.portError(portField.text) !== "")
            return
        const r = page.model.makeItem({
            id: item ? item.id : "", label: nameField.text, ip: serverField.text, port: portField.text,
            username: userField.text, password: passwordField.text,
            protocol: protocolBox.currentIndex === 1 ? "http" : "socks5"
        })
        if (route)
            route.closeWith(r)
    }

    actions: [
        ConfigButton {
            objectName: "landingSaveButton"
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            text: Texts.save
            onClicked: page.save()
        }
    ]

    component Field: QQC.TextField {
        property bool touched: false
        width: form.width
        onTextEdited: touched = true
    }
    component Label: Text {
        font: Theme.labelLarge
        color: Theme.textOnSurfaceVariant
    }
    component Error: Text {
        visible: text !== ""
        font: Theme.bodySmall
        color: Theme.error
    }

    Flickable {
        anchors.fill: parent
        contentHeight: form.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: form
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8
            Label { text: Texts.landingProxyNameOptional }
            Field { id: nameField; objectName: "landingNameField"; text: page.item ? page.item.label : ""; placeholderText: Texts.landingProxyNameHint }
            Label { text: Texts.landingProxyProtocol }
            QQC.ComboBox {
                id: protocolBox
                objectName: "landingProtocolBox"
                width: form.width
                model: ["SOCKS5", "HTTP"]
                currentIndex: page.item && page.item.protocol === "http" ? 1 : 0
            }
            Label { text: Texts.landingProxyServer }
            Field { id: serverField; objectName: "landingServerField"; text: page.item ? page.item.ip : ""; placeholderText: Texts.landingProxyServerHint }
            Error { objectName: "landingServerError"; text: page.serverError }
            Label { text: Texts.landingProxyPort }
            Field {
                id: portField
                objectName: "landingPortField"
                text: page.item ? String(page.item.port) : "1080"
                placeholderText: Texts.landingProxyPortHint
                inputMethodHints: Qt.ImhDigitsOnly
            }
            Error { objectName: "landingPortError"; text: page.portError }
            Text {
                topPadding: 12
                text: Texts.landingProxyAuthOptional
                font: Theme.titleSmall
                color: Theme.textOnSurface
            }
            Label { text: Texts.landingProxyUsername }
            Field { id: userField; objectName: "landingUserField"; text: page.item ? page.item.username : "" }
            Label { text: Texts.landingProxyPassword }
            Field {
                id: passwordField
                objectName: "landingPasswordField"
                text: page.item ? page.item.password : ""
                echoMode: page.showPassword ? TextInput.Normal : TextInput.Password
                rightPadding: 48
                IconButton {
                    objectName: "landingPasswordEye"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: page.showPassword ? "visibility_off" : "visibility"
                    onClicked: page.showPassword = !page.showPassword
                }
            }
        }
    }
}
