import QtQuick
import Talvane.Widgets.Native

EmptyIllustration {
    asset: "assets/images/empty/log.svg"
    starColor: Theme.primaryContainer
    points: 5; innerRatio: 0.8; pointRounding: 0.7; valleyRounding: 0.1; squash: 0.5
}
