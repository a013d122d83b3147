import QtQuick
import Talvane.Widgets.Native

EmptyIllustration {
    asset: "assets/images/empty/data.svg"
    starColor: Theme.secondaryContainer
    points: 3; innerRatio: 1.0; pointRounding: 0.3; valleyRounding: 0.5; squash: 0.2
}
