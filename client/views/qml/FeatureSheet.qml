import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The dashboard's feature sheet: TUN, system proxy, the machine's local
// address, the campus network and the chain proxy, two cards to a row. The
// TUN and system-proxy cards open their settings in a sheet of their own.
AdaptiveSheetScaffold {
    id: sheet
    objectName: "featureSheet"
    readonly property var model: Views.dashboard
    title: Texts.feature
    Component.onCompleted: model.refreshLocalIp()

    function dismiss() { close(undefined) }
    // The settings of a card, over the feature sheet.
    function openSettings(component) { Sheets.showSheet(sheet, component) }

    // The title on top and the control under it at the end, so that two
    // cards fit side by side in a narrow window too.
    component FeatureCard: Rectangle {
        id: card
        property string title
        property string icon
        default property alias trailing: tail.data
        signal tapped()
        TapHandler { onTapped: card.tapped() }
        implicitHeight: 88
        radius: 14
        color: Theme.surfaceContainer
        border.color: Theme.outlineVariant
        Text {
            x: 14
            y: 12
            width: card.width - 28
            // A long name takes a smaller face rather than being cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 9
            text: card.icon + "  " + card.title
            font: Theme.titleSmall
            color: Theme.textOnSurface
        }
        Item {
            id: tail
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    // Two cards to a row: eight columns, four to a card.
    Flickable {
        width: parent.width
        height: sheet.isBottom ? Math.min(contentHeight, 480) : sheet.height - 64
        contentHeight: grid.height + 32
        clip: true
        Grid {
            id: grid
            x: 16; y: 16
            width: sheet.width - 32
            crossAxisCount: 8
            mainAxisSpacing: 8
            crossAxisSpacing: 8
            GridItem {
                crossAxisCellCount: 4
                FeatureCard {
                    objectName: "tunCard"
                    title: Texts.tun; icon: "\u2261"
                    onTapped: sheet.openSettings(tunSettings)
                    CommonSwitch { objectName: "tunSwitch"; checked: sheet.model.tun; onToggled: sheet.model.setTun(checked) }
                }
            }
            GridItem {
                crossAxisCellCount: 4
                FeatureCard {
                    objectName: "systemProxyCard"
                    title: Texts.systemProxy; icon: "\u21C4"
                    onTapped: sheet.openSettings(systemProxySettings)
                    CommonSwitch { objectName: "systemProxySwitch"; checked: sheet.model.systemProxy; onToggled: sheet.model.setSystemProxy(checked) }
                }
            }
            GridItem {
                crossAxisCellCount: 4
                FeatureCard {
                    objectName: "intranetIpCard"
                    title: Texts.intranetIP; icon: "\u{1F5A7}"
                    Item {
                        width: Math.min(150, (grid.width - 8) / 2 - 28); height: 24
                        QQC.BusyIndicator { visible: !sheet.model.localIpKnown; running: visible; width: 16; height: 16; anchors.right: parent.right }
                        Text {
                            id: ipText
                            objectName: "intranetIpText"
                            visible: sheet.model.localIpKnown
                            anchors.right: parent.right
                            width: parent.width
                            horizontalAlignment: Text.AlignRight
                            elide: Text.ElideRight
                            text: sheet.model.localIp === "" ? Texts.noNetwork : sheet.model.localIp
                            font: Theme.style(14, Font.Light)
                            color: Theme.textOnSurface
                            // The whole address when it is cut short.
                            HoverHandler { id: ipHover }
                            QQC.ToolTip.visible: ipHover.hovered && ipText.truncated
                            QQC.ToolTip.text: ipText.text
                        }
                    }
                }
            }
            GridItem {
                crossAxisCellCount: 4
                visible: !Views.localOnly
                CampusNetworkWidget { width: parent ? parent.width : implicitWidth }
            }
            GridItem {
                crossAxisCellCount: 4
                FeatureCard {
                    id: landingCard
                    objectName: "landingProxyCard"
                    title: Texts.landingProxy; icon: "\u21C6"
                    Text { text: "\u203A"; font.pixelSize: 22; color: Theme.textOnSurfaceVariant }
                    onTapped: Sheets.showExtend(sheet, landingPage, { maxWidth: 400, blur: true })
                }
            }
        }
    }
    Component { id: landingPage; LandingProxyView {} }
    Component {
        id: tunSettings
        AdaptiveSheetScaffold {
            objectName: "tunSettings"
            title: Texts.tun
            SettingsSection {
                divided: true
                TUNItem {}
                TunStackItem {}
            }
        }
    }
    Component {
        id: systemProxySettings
        AdaptiveSheetScaffold {
            objectName: "systemProxySettings"
            title: Texts.systemProxy
            SettingsSection {
                divided: true
                SystemProxyItem {}
                BypassDomainItem {}
            }
        }
    }
}
