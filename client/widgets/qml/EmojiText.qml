import QtQuick
import Talvane.Widgets.Native

// A text whose emoji are drawn in the family "Twemoji" and the rest in the
// caller's font.
Text {
    property string plainText
    // A text without emoji is laid out as plain text: a rich text builds a
    // document of its own for each item.
    readonly property string richForm: EmojiRuns.richText(plainText)
    readonly property bool hasEmoji: richForm.indexOf("<span") >= 0
    textFormat: hasEmoji ? Text.RichText : Text.PlainText
    text: hasEmoji ? richForm : plainText
    elide: Text.ElideNone
    clip: true
}
