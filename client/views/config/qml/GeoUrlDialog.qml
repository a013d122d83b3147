import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n

// A GEO file's download address: reset gives the default address (offered
// only when the address differed from it on opening), submit the typed
// text when it is not empty.
CommonDialog {
    id: dlg
    objectName: "geoUrlDialog"
    property string value
    property string defaultValue
    readonly property bool offerReset: value !== defaultValue

    function submit() {
        if (field.text !== "") dlg.closeWith(field.text)
    }

    actions: [
        QQC.Button {
            objectName: "geoUrlReset"
            visible: dlg.offerReset
            flat: true
            text: Texts.reset
            onClicked: dlg.closeWith(dlg.defaultValue)
        },
        QQC.Button {
            objectName: "geoUrlSubmit"
            flat: true
            text: Texts.submit
            onClicked: dlg.submit()
        }
    ]
    QQC.TextArea {
        id: field
        objectName: "geoUrlField"
        width: parent.width
        leftPadding: 12
        rightPadding: 12
        text: dlg.value
        wrapMode: TextEdit.WrapAnywhere
        font: Theme.bodyMedium
        // One to five lines.
        height: Math.min(Math.max(implicitHeight, 48), 5 * font.pixelSize * 1.5 + 24)
    }
}
