import QtQuick
import QtQuick.Controls
import Talvane.Widgets
import Talvane.L10n

// The application root: the window, the page the screens supply (one
// replaceable item, a placeholder until a page is set) and, above all of
// it, the status message of the moment and the shell's message dialogs.
ThemedWindow {
    id: root
    objectName: "mainWindow"
    width: 750
    height: 600
    minimumWidth: 380
    minimumHeight: 400
    visible: false
    title: "Talvane加速器"
    // The client draws its own header bar; sheets and dialogs open below it.
    flags: Qt.Window | Qt.FramelessWindowHint
    overlayTop: header.height

    // The root page's QML file; empty shows the placeholder.
    property url pageSource: ""

    // The theme and the view size follow the client's state.
    Binding { target: Theme; property: "seed"; value: themeManager.seed; when: themeManager !== null }
    Binding { target: Theme; property: "dark"; value: themeManager.dark; when: themeManager !== null }
    Binding { target: Theme; property: "variant"; value: themeManager.variant; when: themeManager !== null }
    Binding { target: Theme; property: "pureBlack"; value: themeManager.pureBlack; when: themeManager !== null }
    Binding { target: Theme; property: "textScale"; value: themeManager.textScale; when: themeManager !== null }
    onWidthChanged: if (themeManager) themeManager.updateViewSize(width, height)
    onHeightChanged: if (themeManager) themeManager.updateViewSize(width, height)
    Component.onCompleted: if (themeManager) themeManager.updateViewSize(width, height)

    // The shared components' back block is the application's: the window's
    // close event and the header's close button go through the shell's
    // back-or-exit action, which reads it. A back request that nothing on
    // screen takes is that action's too.
    Connections {
        target: ShellState
        function onBackBlockedChanged() {
            if (typeof shell === "undefined" || !shell)
                return
            if (ShellState.backBlocked)
                shell.backBlock()
            else
                shell.unBackBlock()
        }
        function onExitRequested() { root.close() }
    }

    WindowHeader {
        id: header
        window: root
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 50
    }

    Loader {
        id: page
        objectName: "page"
        anchors.fill: parent
        anchors.topMargin: header.height
        source: root.pageSource
        sourceComponent: root.pageSource.toString() === "" ? placeholder : undefined
    }

    Component {
        id: placeholder
        AppSidebar {
            objectName: "placeholderPage"
            Label {
                anchors.centerIn: parent
                text: "Talvane"
                font.pixelSize: 28
                color: Theme.textOnSurface
            }
        }
    }

    // Status messages: top right, 96 below the top, one at a time, above
    // every sheet and dialog (a pop-up of its own that takes no focus).
    Popup {
        id: status
        objectName: "statusMessage"
        parent: Overlay.overlay
        visible: statusManager !== null && statusManager.shown
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        z: 100
        x: parent ? parent.width - width - 12 : 0
        y: 96 + 8 - root.overlayTop
        width: Math.min(root.width - 24, 500)
        height: Math.max(54, message.implicitHeight + 16)
        padding: 0
        enter: null
        exit: null
        background: Rectangle { radius: 14; color: Theme.surfaceContainerHigh }
        contentItem: Item {
            Label {
                id: message
                anchors.left: parent.left
                anchors.right: action.left
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                text: statusManager ? statusManager.text : ""
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.textOnSurface
            }
            Button {
                id: action
                visible: statusManager !== null && statusManager.actionLabel !== ""
                width: visible ? implicitWidth : 0
                anchors.right: parent.right
                anchors.rightMargin: visible ? 16 : 0
                anchors.verticalCenter: parent.verticalCenter
                text: statusManager ? statusManager.actionLabel : ""
                onClicked: statusManager.pressAction()
            }
            MouseArea {
                anchors.fill: message
                onClicked: statusManager.cancelShown()
            }
        }
    }

    // A message the shell asks about: cancel gives false, confirm true,
    // and a dismissed dialog counts as cancelled.
    Component {
        id: messageDialog
        CommonDialog {
            id: dlg
            objectName: "messageDialog"
            property string body: ""
            actions: [
                Button {
                    objectName: "messageCancel"
                    flat: true
                    text: Texts.cancel
                    onClicked: dlg.closeWith(false)
                },
                Button {
                    objectName: "messageConfirm"
                    flat: true
                    text: Texts.confirm
                    onClicked: dlg.closeWith(true)
                }
            ]
            Flickable {
                width: parent.width
                height: Math.min(bodyText.implicitHeight, 200)
                contentHeight: bodyText.implicitHeight
                clip: true
                TextEdit {
                    id: bodyText
                    objectName: "messageBody"
                    width: parent.width
                    leftPadding: 18
                    rightPadding: 18
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: dlg.body
                    font: Theme.labelLarge
                    color: Theme.textOnSurface
                }
            }
        }
    }
    // An offered update: the version, the platform and the notes; a forced
    // one shows only "Go to download" and cannot be dismissed.
    Component {
        id: updateDialog
        CommonDialog {
            id: upd
            objectName: "updateDialog"
            property string version: ""
            property string platform: ""
            property string notes: ""
            property bool forced: false
            title: Texts.discoverNewVersion
            actions: [
                Button {
                    objectName: "updateCancel"
                    visible: !upd.forced
                    flat: true
                    text: Texts.cancel
                    onClicked: upd.closeWith(false)
                },
                Button {
                    objectName: "updateGo"
                    flat: true
                    text: Texts.goDownload
                    onClicked: upd.closeWith(true)
                }
            ]
            Column {
                width: parent.width
                leftPadding: 24
                rightPadding: 24
                spacing: 8
                Text { text: upd.version; font: Theme.titleLarge; color: Theme.textOnSurface }
                Text { text: upd.platform; font: Theme.labelLarge; color: Theme.textOnSurfaceVariant }
                Text {
                    objectName: "updateNotes"
                    width: parent.width - 48
                    text: upd.notes
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.textOnSurface
                }
            }
        }
    }
    Connections {
        target: dialogs
        ignoreUnknownSignals: true
        function onMessageRequested(id, title, text) {
            Modal.showCommonDialog(root.contentItem, messageDialog, { title: title, body: text }).then(
                function (result) { dialogs.answer(id, result === true) },
                function () { dialogs.answer(id, false) })
        }
        function onUpdateRequested(id, version, platform, notes, forced) {
            Modal.showCommonDialog(root.contentItem, updateDialog,
                                   { version: version, platform: platform, notes: notes, forced: forced },
                                   { dismissible: !forced }).then(
                function (result) { dialogs.answer(id, result === true) },
                function () { dialogs.answer(id, false) })
        }
    }

    // Before the global state is set up the build is a pre-release one:
    // a corner banner says so.
    Item {
        objectName: "preBanner"
        visible: appEnv !== null && appEnv.preRelease
        anchors.top: parent.top
        anchors.right: parent.right
        width: 64
        height: 64
        clip: true
        z: 200
        Rectangle {
            width: 90
            height: 16
            color: Theme.primary
            rotation: 45
            x: 64 - width / 2 - 14
            y: 14 - height / 2 + 4
            Text {
                anchors.centerIn: parent
                text: "PRE"
                color: "white"
                // 10.2 units; pixel sizes are whole.
                font.pixelSize: 10
                font.weight: Font.Black
            }
        }
    }
}
