import QtQuick
import QtTest
import Talvane.L10n

Item {
    Text { id: plain; text: Texts.cancel }
    Text { id: counted; text: Texts.daysAgo(3) }
    Text { id: retry; text: Texts.retryWithCount(1) }
    Text { id: twoArgs; text: Texts.getSubscribeFailedWithLocalUpdateFailed("a", "b") }
    Text { id: computed; text: Texts.text("zh_TW") }
    Text { id: capital; text: Texts.HistoryDoc }
    Text { id: reserved; text: Texts.delete_ }
    Text { id: jsWord; text: Texts.import }

    TestCase {
        name: "Texts"

        function test_boundTextsFollowTheLanguage() {
            Texts.setLanguage("en")
            compare(Texts.locale, "en")
            compare(plain.text, "Cancel")
            compare(counted.text, "3 days ago")
            compare(retry.text, "Retry (1/3)")
            compare(twoArgs.text, "Failed to get subscription info: a. Local profile update also failed: b")
            compare(computed.text, "中文繁體")
            compare(capital.text, "My purchase history")
            compare(reserved.text, "Delete")
            compare(jsWord.text, "Import")

            Texts.setLanguage("zh_CN")
            compare(Texts.locale, "zh_CN")
            compare(plain.text, "取消")
            compare(counted.text, "3 天前")
            compare(retry.text, "重试 (1/3)")
            compare(twoArgs.text, "获取节点信息失败: a，本地配置更新也失败: b")
            compare(capital.text, "我的购买记录")
            compare(reserved.text, "删除")

            Texts.setLanguage("zh_TW")
            compare(computed.text, "中文繁體")
            compare(counted.text, "3 天前")

            Texts.setLanguage("ja")
            compare(counted.text, "3 日前")
            compare(retry.text, "再試行 (1/3)")

            // Back to the system's language, English in this test.
            Texts.setLanguage("")
            compare(Texts.locale, "en")
            compare(plain.text, "Cancel")
            compare(computed.text, "中文繁體")
        }

        function test_unknownComputedKeysComeBackUnchanged() {
            Texts.setLanguage("ko")
            compare(Texts.text("no such key"), "no such key")
            compare(Texts.text("ko"), "한국어")
            // A parameterised key needs its arguments; without them the key stands.
            ignoreWarning(/daysAgo/)
            compare(Texts.text("daysAgo"), "daysAgo")
        }
    }
}
