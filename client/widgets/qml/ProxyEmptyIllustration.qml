import QtQuick
import Talvane.Widgets.Native

EmptyIllustration {
    asset: "assets/images/empty/proxy.svg"
    starColor: Theme.secondaryContainer
    points: 12; innerRatio: 0.8; pointRounding: 0.5; valleyRounding: 0.4; squash: 0.6
}
