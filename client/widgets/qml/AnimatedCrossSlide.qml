import QtQuick
import Talvane.Widgets.Native

// Two views, one shown: showing the second slides the first out to the left
// while it fades, slides the second in from the right with an ease-out fade,
// and resizes the box; one driver, so a switch mid-way reverses from there.
Item {
    id: slide

    property Item first: null
    property Item second: null
    property string crossSlideState: "showFirst"
    property int duration: 250
    // Driver value: 0 shows the first view, 1 the second.
    property real progress: crossSlideState === "showSecond" ? 1 : 0
    readonly property bool animating: driver.running

    readonly property real firstOpacity: 1 - progress
    readonly property real secondOpacity: Theme.cubic(0.0, 0.0, 0.58, 1.0, progress)
    readonly property Item topView: progress > 0 && (driver.running ? driver.to === 1 : progress === 1) ? second : first

    clip: true
    implicitWidth: Math.max(first ? first.implicitWidth : 0, second ? second.implicitWidth : 0)
    implicitHeight: (first ? first.implicitHeight : 0) * (1 - progress) + (second ? second.implicitHeight : 0) * progress

    property bool _ready: false
    // The state it is created with is shown at once.
    Component.onCompleted: {
        progress = crossSlideState === "showSecond" ? 1 : 0
        _ready = true
    }
    onCrossSlideStateChanged: {
        if (!_ready)
            return
        const target = crossSlideState === "showSecond" ? 1 : 0
        driver.stop()
        driver.to = target
        driver.duration = Math.max(1, Math.abs(target - progress) * duration)
        driver.start()
    }
    NumberAnimation { id: driver; target: slide; property: "progress" }

    // Both views take the box's width.
    Binding { target: slide.first; property: "width"; value: slide.width; when: !!slide.first }
    Binding { target: slide.second; property: "width"; value: slide.width; when: !!slide.second }

    Item {
        id: firstHolder
        width: slide.width
        height: slide.first ? slide.first.implicitHeight : 0
        x: -slide.progress * slide.width
        opacity: slide.firstOpacity
        enabled: slide.topView === slide.first
        z: slide.topView === slide.first ? 1 : 0
        data: slide.first ? [slide.first] : []
    }
    Item {
        id: secondHolder
        width: slide.width
        height: slide.second ? slide.second.implicitHeight : 0
        x: (1 - slide.progress) * slide.width
        opacity: slide.secondOpacity
        enabled: slide.topView === slide.second
        z: slide.topView === slide.second ? 1 : 0
        data: slide.second ? [slide.second] : []
    }
}
