import QtQuick
import Talvane.L10n

// Lets the DNS section of the patch replace the profile's own at the next
// apply.
SettingsSwitchItem {
    objectName: "OverrideItem"
    record: "overrideDns"
    title: Texts.overrideDns
    subtitle: Texts.overrideDnsDesc
}
