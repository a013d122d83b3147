import QtQuick
import Talvane.Widgets.Native

// A text whose emoji are drawn in the family "Twemoji" and the rest in the
// caller's font.
Text {
    property string plainText
    textFormat: Text.RichText
    text: EmojiRuns.richText(plainText)
    elide: Text.ElideNone
    clip: true
}
