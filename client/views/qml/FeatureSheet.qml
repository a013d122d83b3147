import QtQuick
import QtQuick.Controls as QQC
import Talvane.Widgets
import Talvane.L10n
import Talvane.Views.Models

// The dashboard's feature cards: TUN, system proxy, chain proxy and the
// machine's local address.
QQC.Popup {
    id: sheet
    objectName: "featureSheet"
    readonly property var model: Views.dashboard
    parent: QQC.Overlay.overlay
    modal: true
    width: Math.min(parent.width - 24, 460)
    x: (parent.width - width) / 2
    y: parent.height - height - 12
    padding: 16
    onOpened: model.refreshLocalIp()
    background: Rectangle { radius: 24; color: Theme.surfaceContainerLow }

    // The title on top and the control under it at the end, so that two
    // cards fit side by side in a narrow window too.
    component FeatureCard: Rectangle {
        id: card
        property string title
        property string icon
        default property alias trailing: tail.data
        implicitHeight: 88
        radius: 14
        color: Theme.surfaceContainer
        border.color: Theme.outlineVariant
        Text {
            x: 14
            y: 12
            width: card.width - 28
            elide: Text.ElideRight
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
    contentItem: Grid {
        crossAxisCount: 8
        mainAxisSpacing: 8
        crossAxisSpacing: 8
        GridItem {
            crossAxisCellCount: 4
            FeatureCard {
                title: Texts.tun; icon: "\u2261"
                QQC.Switch { objectName: "tunSwitch"; checked: sheet.model.tun; onToggled: sheet.model.setTun(checked) }
            }
        }
        GridItem {
            crossAxisCellCount: 4
            FeatureCard {
                title: Texts.systemProxy; icon: "\u21C4"
                QQC.Switch { objectName: "systemProxySwitch"; checked: sheet.model.systemProxy; onToggled: sheet.model.setSystemProxy(checked) }
            }
        }
        GridItem {
            crossAxisCellCount: 4
            FeatureCard {
                id: landingCard
                title: Texts.landingProxy; icon: "\u21C6"
                Text { text: "\u203A"; font.pixelSize: 22; color: Theme.alpha(Theme.textOnSurfaceVariant, 115) }
                TapHandler {
                    objectName: "landingProxyTap"
                    parent: landingCard
                    onTapped: {
                        const host = sheet.parent
                        sheet.close()
                        Sheets.showExtend(host, landingPage, { maxWidth: 400, blur: true })
                    }
                }
            }
        }
        GridItem {
            crossAxisCellCount: 4
            FeatureCard {
                title: Texts.intranetIP; icon: "\u{1F5A7}"
                Item {
                    width: Math.min(150, (sheet.availableWidth - 8) / 2 - 28); height: 24
                    QQC.BusyIndicator { visible: !sheet.model.localIpKnown; running: visible; width: 16; height: 16; anchors.right: parent.right }
                    Text {
                        visible: sheet.model.localIpKnown
                        anchors.right: parent.right
                        width: parent.width
                        horizontalAlignment: Text.AlignRight
                        elide: Text.ElideRight
                        text: sheet.model.localIp === "" ? Texts.noNetwork : sheet.model.localIp
                        font: Theme.style(14, Font.Light)
                        color: Theme.textOnSurface
                    }
                }
            }
        }
    }
    Component { id: landingPage; LandingProxyView {} }
}
