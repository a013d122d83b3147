import QtQuick
import Talvane.Widgets.Native
import QtQuick.Controls as QQC

QQC.ToolButton {
    id: button
    property string iconName
    icon.source: iconName ? Theme.icon(iconName) : ""
    icon.color: Theme.textOnSurfaceVariant
    icon.width: 24
    icon.height: 24
    background: ToolButtonBackground { control: button }
}
