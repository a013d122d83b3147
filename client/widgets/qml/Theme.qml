pragma Singleton
import QtQuick
import Talvane.Widgets.Native

// The colour roles generated from the seed colour, the text styles and the
// alpha helpers every component reads. The on-colours are named textOn...:
// QML takes names beginning with "on" for signal handlers.
QtObject {
    id: theme

    property color seed: "#1976D2"
    property bool dark: false
    property string variant: "content"
    property bool pureBlack: false
    property real textScale: 1.0

    readonly property SeedScheme scheme: SeedScheme {
        seed: theme.seed
        dark: theme.dark
        variant: theme.variant
        pureBlack: theme.pureBlack
    }

    readonly property color primary: scheme.colors.primary
    readonly property color textOnPrimary: scheme.colors.onPrimary
    readonly property color primaryContainer: scheme.colors.primaryContainer
    readonly property color textOnPrimaryContainer: scheme.colors.onPrimaryContainer
    readonly property color inversePrimary: scheme.colors.inversePrimary
    readonly property color secondary: scheme.colors.secondary
    readonly property color textOnSecondary: scheme.colors.onSecondary
    readonly property color secondaryContainer: scheme.colors.secondaryContainer
    readonly property color textOnSecondaryContainer: scheme.colors.onSecondaryContainer
    readonly property color tertiary: scheme.colors.tertiary
    readonly property color textOnTertiary: scheme.colors.onTertiary
    readonly property color tertiaryContainer: scheme.colors.tertiaryContainer
    readonly property color textOnTertiaryContainer: scheme.colors.onTertiaryContainer
    readonly property color error: scheme.colors.error
    readonly property color textOnError: scheme.colors.onError
    readonly property color errorContainer: scheme.colors.errorContainer
    readonly property color textOnErrorContainer: scheme.colors.onErrorContainer
    readonly property color background: scheme.colors.background
    readonly property color textOnBackground: scheme.colors.onBackground
    readonly property color surface: scheme.colors.surface
    readonly property color textOnSurface: scheme.colors.onSurface
    readonly property color surfaceDim: scheme.colors.surfaceDim
    readonly property color surfaceBright: scheme.colors.surfaceBright
    readonly property color surfaceContainerLowest: scheme.colors.surfaceContainerLowest
    readonly property color surfaceContainerLow: scheme.colors.surfaceContainerLow
    readonly property color surfaceContainer: scheme.colors.surfaceContainer
    readonly property color surfaceContainerHigh: scheme.colors.surfaceContainerHigh
    readonly property color surfaceContainerHighest: scheme.colors.surfaceContainerHighest
    readonly property color inverseSurface: scheme.colors.inverseSurface
    readonly property color textOnInverseSurface: scheme.colors.onInverseSurface
    readonly property color shadow: scheme.colors.shadow
    readonly property color scrim: scheme.colors.scrim
    readonly property color surfaceVariant: scheme.colors.surfaceVariant
    readonly property color textOnSurfaceVariant: scheme.colors.onSurfaceVariant
    readonly property color outline: scheme.colors.outline
    readonly property color outlineVariant: scheme.colors.outlineVariant
    readonly property color surfaceTint: primary

    // 8-bit alphas of the components.
    readonly property int opacity80: 204
    readonly property int opacity60: 153
    readonly property int opacity38: 97
    readonly property int opacity30: 77

    function alpha(c, a8) { return Qt.rgba(c.r, c.g, c.b, a8 / 255) }

    function style(px, weight) {
        return Qt.font({ pixelSize: Math.round(px * textScale), weight: weight === undefined ? Font.Normal : weight })
    }
    readonly property font titleLarge: style(22)
    readonly property font titleMedium: style(16, Font.Medium)
    readonly property font titleSmall: style(14, Font.Medium)
    readonly property font bodyLarge: style(16)
    readonly property font bodyMedium: style(14)
    readonly property font bodySmall: style(12)
    readonly property font labelLarge: style(14, Font.Medium)
    readonly property font labelMedium: style(12, Font.Medium)
    readonly property font labelSmall: style(11, Font.Medium)

    function icon(name) { return "qrc:/talvane/assets/icons/" + name + ".svg" }

    // A cubic Bezier easing through (0, 0), (x1, y1), (x2, y2), (1, 1) at t.
    function cubic(x1, y1, x2, y2, t) {
        if (t <= 0)
            return 0
        if (t >= 1)
            return 1
        const bx = function (s) { return 3 * (1 - s) * (1 - s) * s * x1 + 3 * (1 - s) * s * s * x2 + s * s * s }
        let lo = 0, hi = 1, s = t
        for (let i = 0; i < 30; ++i) {
            s = (lo + hi) / 2
            if (bx(s) < t)
                lo = s
            else
                hi = s
        }
        return 3 * (1 - s) * (1 - s) * s * y1 + 3 * (1 - s) * s * s * y2 + s * s * s
    }

    // Scaled spacing of the shared paddings.
    function ap(v) { return v * textScale }
}
