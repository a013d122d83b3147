import QtQuick
import Talvane.Widgets.Native

EmptyIllustration {
    asset: "assets/images/empty/script.svg"
    starColor: Theme.secondaryContainer
    points: 3; innerRatio: 0.6; pointRounding: 0.6; valleyRounding: 0.2; squash: 0.1
}
