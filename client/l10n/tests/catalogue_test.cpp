// The seven catalogues as data: complete, well-formed, and holding the texts
// that other parts of the client rely on word for word.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QTextStream>

#include <map>
#include <vector>

#include "client/l10n/catalogue_data.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::l10n {
namespace {

// Throws instead of returning null, so a misspelt or unregistered name fails the calling test with
// that name in the message. Callers can use the reference without a check. The match is exact, so
// "zh_CN" works where another spelling of it would not.
const MessageLookup& Catalogue(const std::string& name) {
  const MessageLookup* c = findExact(name);
  if (!c) throw std::runtime_error("no catalogue " + name);
  return *c;
}

// Each argument as a marker that no catalogue text contains.
std::vector<QString> Markers(int arity) {
  // Arity 2 gives ⟦0⟧ and ⟦1⟧. The markers differ by index, so each argument can be counted
  // separately in the finished text; arity 0 gives an empty list, which is what a plain text
  // expects.
  std::vector<QString> out;
  for (int i = 0; i < arity; ++i) out.push_back(QStringLiteral("⟦%1⟧").arg(i));
  return out;
}

// English is the reference. Equal sizes plus the presence of each English key mean that a
// catalogue has neither a missing nor an extra key. The totals 1151 and 60 are pinned, so adding
// or removing a message, or turning a plain text into a template, means changing these numbers
// too.
TEST(CatalogueTest, EveryCatalogueHoldsExactlyTheEnglishKeysWithTheirArity) {
  const MessageLookup& en = Catalogue("en");
  ASSERT_EQ(en.messages().size(), 1151u);
  EXPECT_EQ(std::string(data::kKeys.front().key), "HistoryDoc");
  EXPECT_EQ(std::string(data::kKeys.back().key), "zoom");
  int templates = 0;
  // The bool counts as 0 or 1, so the sum is the number of entries that take arguments.
  for (const auto& [key, entry] : en.messages()) templates += entry.isTemplate();
  EXPECT_EQ(templates, 60);
  for (const std::string& name : registryNames()) {
    SCOPED_TRACE(name);
    const MessageLookup& c = Catalogue(name);
    EXPECT_EQ(c.localeName(), name);
    // Has to hold before the key loop: that loop walks the English keys only and would not notice
    // a surplus key in the other catalogue.
    ASSERT_EQ(c.messages().size(), en.messages().size());
    for (const auto& [key, entry] : en.messages()) {
      const Entry* mine = c.entry(key);
      // ASSERT rather than EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(mine, nullptr) << key;
      EXPECT_EQ(mine->arity, entry.arity) << key;
    }
  }
}

// Works on the finished text, not the stored one: each entry is filled with markers and the result
// is searched. A translation that drops a placeholder gives a count of 0, one that repeats it
// gives 2, and both fail. An arity of 0 skips the count but still goes through the two checks for
// leftovers.
TEST(CatalogueTest, TemplatesKeepEachPlaceholderOnceAndPlainTextsHaveNone) {
  for (const std::string& name : registryNames()) {
    for (const auto& [key, entry] : Catalogue(name).messages()) {
      const auto args = Markers(entry.arity);
      const QString text = entry.apply(args);
      for (const QString& a : args)
        EXPECT_EQ(text.count(a), 1) << name << " " << key << ": " << text.toStdString();
      // The mark is the stored sign for a placeholder, so finding it after apply() would mean that
      // one was not replaced.
      EXPECT_FALSE(text.contains(QChar(data::kPlaceholderMark))) << name << " " << key;
      // With the markers taken out, only the translator's own wording is left. A brace there
      // points to a placeholder typed as literal text, such as {name}, which apply() would show to
      // the user unchanged.
      QString rest = text;
      for (const QString& a : args) rest.remove(a);
      EXPECT_FALSE(rest.contains('{') || rest.contains('}')) << name << " " << key;
    }
  }
}

// QString compares code units, so a letter stored as one code point and the same letter stored as
// base plus combining accent look alike but are unequal. Keeping the texts in composed form lets
// the word-for-word comparisons in this suite, and searches in the client, behave as the eye
// expects. The markers have no composed or decomposed variant and do not disturb the result.
TEST(CatalogueTest, TextsAreInNormalisationFormC) {
  for (const std::string& name : registryNames())
    for (const auto& [key, entry] : Catalogue(name).messages()) {
      const QString text = entry.apply(Markers(entry.arity));
      EXPECT_EQ(text, text.normalized(QString::NormalizationForm_C)) << name << " " << key;
    }
}

// The stored form of an entry: its placeholders written as {name}.
QString Stored(const Entry& entry, std::string_view key) {
  // A linear search through the key table, needed because the parameter names live there and not
  // in the entry. The names are passed to apply() as ordinary arguments: params "a,b" become {a}
  // and {b}, put where the first and second argument would go. Empty params give no names, and the
  // plain text comes back as it is.
  for (const auto& k : data::kKeys) {
    if (key != k.key) continue;
    std::vector<QString> names;
    for (const QString& n : QString::fromUtf8(k.params).split(',', Qt::SkipEmptyParts))
      names.push_back('{' + n + '}');
    return entry.apply(names);
  }
  throw std::runtime_error("no key " + std::string(key));
}

// Reads rows from a UTF-8 text file in the test directory, skipping blank lines and those that
// start with '#'. An unreadable file throws, since an empty result would let a test that loops
// over the rows pass without checking anything. Empty fields between two separators are kept, so
// column positions stay reliable.
std::vector<QStringList> Fixture(const char* file, const QString& separator) {
  QFile f(QStringLiteral(L10N_TEST_DIR "/") + file);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("cannot read ") + file);
  std::vector<QStringList> rows;
  QTextStream in(&f);
  while (!in.atEnd()) {
    const QString line = in.readLine();
    if (!line.isEmpty() && !line.startsWith('#')) rows.push_back(line.split(separator));
  }
  return rows;
}

// Turns the one-line form used in the fixture back into real text: \n becomes a line break, \t a
// tab, and another escaped character stands for itself. A lone backslash at the very end has
// nothing to escape and is kept.
QString Unescape(const QString& s) {
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // Advancing i here consumes the escaped character, so two backslashes followed by n give one
      // backslash and the letter n, not a line break.
      const QChar n = s[++i];
      out += n == 'n' ? QChar('\n') : n == 't' ? QChar('\t') : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Each row is locale, key and text, separated by tabs. A tab or line break inside the text must
// therefore be written as an escape, or the row no longer has three fields. Placeholders appear in
// the fixture as {name}, the form that Stored() produces.
TEST(CatalogueTest, FixedTextsStayWordForWord) {
  const auto rows = Fixture("fixed_texts.txt", "\t");
  // Guards against a truncated fixture, which would otherwise pass with few or no rows compared.
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3) << row.join(' ').toStdString();
    const std::string locale = row[0].toStdString(), key = row[1].toStdString();
    const Entry* e = Catalogue(locale).entry(key);
    ASSERT_NE(e, nullptr) << locale << " " << key;
    EXPECT_EQ(Stored(*e, key).toStdString(), Unescape(row[2]).toStdString()) << locale << " " << key;
  }
}

// Each row is a locale followed by the keys whose text equals the English one. The comparison goes
// both ways: an unlisted entry that matches English fails, and so does a listed one that has since
// been translated, so the list cannot go stale. A locale is compared only if it has a row; a row
// with no keys means that nothing may match.
TEST(CatalogueTest, OnlyTheListedEntriesKeepTheEnglishText) {
  const MessageLookup& en = Catalogue("en");
  for (const auto& row : Fixture("english_kept.txt", " ")) {
    const std::string locale = row[0].toStdString();
    // The first field is the locale, so the keys start at the second.
    const QSet<QString> listed(row.begin() + 1, row.end());
    QSet<QString> same;
    for (const auto& [key, entry] : Catalogue(locale).messages())
      if (Stored(entry, key) == Stored(*en.entry(key), key))
        same.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
    // QSet has no fixed order; sorting keeps the failure message the same from run to run.
    // Comparing the joined names with "" makes the message list the offending keys.
    auto joined = [](const QSet<QString>& set) {
      QStringList l(set.begin(), set.end());
      l.sort();
      return l.join(' ').toStdString();
    };
    EXPECT_EQ(joined(same - listed), "") << locale << ": English left in";
    EXPECT_EQ(joined(listed - same), "") << locale << ": translated although listed";
  }
}

// One expected text: what the entry for key in locale must give once args are filled in. The
// number of args has to equal the entry's arity, as apply() throws otherwise.
struct Quoted {
  const char* locale;
  const char* key;
  std::vector<QString> args;
  const char* text;
};

// Texts that screens, checks on failure texts or users rely on exactly.
const std::vector<Quoted> kQuoted = {
    {"en", "createTime", {}, "Create time: "},
    {"en", "openPaymentPageFailed", {}, "Failed to open payment page:"},
    {"en", "connectivity", {}, "Connectivity："},
    {"en", "proxyGuardIntervalDesc", {}, "Seconds between checks (5–600). Default 30."},
    {"en", "remainingDaysPrefix", {"12"}, "Remaining 12 days,renew now"},
    {"en", "campusOperatorSwitchAppliedLater", {"L1"},
     "Switched to \"L1\". It will apply after enabling campus mode."},
    {"en", "ago", {}, " Ago"},
    {"en", "ko", {}, "한국어"},
    {"zh_CN", "daysAgo", {"3"}, "3 天前"},
    {"zh_CN", "selectedCountTitle", {"2"}, "已选择 2 项"},
    {"zh_CN", "retryWithCount", {"2", "3"}, "重试 (2/3)"},
    {"zh_CN", "iHavePaidCountdown", {"5"}, "我已支付 (5s)"},
    {"zh_CN", "landingProxyDeleteConfirm", {"A"}, "确定要删除 \"A\" 吗？"},
    {"zh_CN", "portTip", {"端口"}, "端口 必须在 1024 到 49151 之间"},
    {"zh_CN", "rule", {}, "智能分流"},
    {"zh_CN", "zh_TW", {}, "中文繁體"},
    {"zh_CN", "proxyGuardIntervalDesc", {}, "检查间隔（秒），范围 5–600，默认 30。"},
    {"zh_TW", "landingProxyDeleteConfirm", {"A"}, "確定要刪除「A」嗎？"},
    {"zh_TW", "daysAgo", {"3"}, "3 天前"},
    {"zh_TW", "zh_TW", {}, "中文繁體"},
    {"zh_TW", "zh_CN", {}, "中文简体"},
    {"zh_TW", "invalidSubRule", {"x"}, "x 是一個無效的SUB_RULE"},
    {"zh_TW", "proxyGuardIntervalDesc", {}, "兩次檢查之間的秒數（5–600），預設 30。"},
    {"ja", "daysAgo", {"3"}, "3 日前"},
    {"ja", "hoursAgo", {"1"}, "1 時間前"},
    {"ja", "retryWithCount", {"2", "3"}, "再試行 (2/3)"},
    {"ja", "requestFailedRetries", {"3"}, "リクエスト失敗、3回再試行しました"},
    {"ja", "pleaseWaitSeconds", {"30"}, "30秒待ってから更新してください"},
    {"ja", "invalidPolicy", {"p"}, "p is an invalid policy"},
    {"ja", "invalidProxy", {"p"}, "p は無効なプロキシです"},
    {"ja", "ruleSet", {}, "Rule set"},
    {"ja", "redeemGiftCardFailed", {}, "兑换礼品卡失败"},
    {"ja", "loginStatusExpired", {}, "ログイン状態が期限切れです。再度ログインしてください"},
    {"ja", "orderUnpaid", {}, "未払い"},
    {"ko", "ko", {}, "한국어"},
    {"ko", "zh_TW", {}, "中文繁體"},
    {"ko", "daysAgo", {"3"}, "3일 전"},
    {"ko", "campusNetworkMode", {}, "관통 모드"},
    {"ko", "subscriptionPlanNotExist", {}, "구독 플랜이 존재하지 않습니다"},
    {"ko", "invalidProxy", {"p"}, "p is an invalid proxy"},
    {"ru", "confirmLogout", {}, "Ок"},
    {"ru", "confirmAdvanceNextPeriod", {}, "OK"},
    {"ru", "exit", {}, "Выход"},
    {"ru", "logout", {}, "Выход"},
    {"ru", "landingProxyAddHint", {}, "Нажмите «Добавить» в правом верхнем углу для создания"},
    {"ru", "loginStatusExpired", {}, "Статус входа истек, пожалуйста, войдите снова"},
    {"vi", "ago", {}, "trước"},
    {"vi", "connectivity", {}, "Kết nối:"},
    {"vi", "landingProxyDeleteConfirm", {"A"}, "Bạn có chắc muốn xóa \"A\"?"},
    {"vi", "scancodetopay", {}, "Sau khi quét mã, vui lòng nhấn nút 'Tôi đã thanh toán'"},
    {"vi", "zh_TW", {}, "中文繁體"},
};

// Goes straight to the named catalogue instead of loading a language, so neither the current
// locale nor the English fallback can hide a missing entry.
TEST(CatalogueTest, QuotedTextsAppearExactly) {
  for (const auto& q : kQuoted) {
    const Entry* e = Catalogue(q.locale).entry(q.key);
    ASSERT_NE(e, nullptr) << q.locale << " " << q.key;
    EXPECT_EQ(e->apply(q.args), QString::fromUtf8(q.text)) << q.locale << " " << q.key;
  }
}

// Runs a program to completion; its standard output, or a failure.
QString RunTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // Waiting comes first because the exit status and code mean something only once the process has
  // ended. A program that cannot start, runs longer than 30 seconds, crashes or exits with a
  // non-zero code ends in the same exception, with its error output attached.
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
    throw std::runtime_error((program + " failed: " + p.readAllStandardError()).toStdString());
  return QString::fromUtf8(p.readAllStandardOutput());
}

// An OpenCC dictionary as a map from a character to its candidates.
std::map<QString, QStringList> Dictionary(const QTemporaryDir& dir, const QString& name) {
  const QString out = dir.filePath(name + ".txt");
  // The installed tables are in OpenCC's binary format, so its own tool first writes a text
  // version into the temporary directory.
  RunTool("opencc_dict", {"-i", "/usr/share/opencc/" + name + ".ocd2", "-o", out, "-f", "ocd2", "-t", "text"});
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + out.toStdString());
  std::map<QString, QStringList> dict;
  QTextStream in(&f);
  while (!in.atEnd()) {
    const QStringList parts = in.readLine().split('\t');
    // A line holds the character, a tab, then the candidates separated by spaces. Lines of another
    // shape are skipped.
    if (parts.size() == 2) dict[parts[0]] = parts[1].split(' ', Qt::SkipEmptyParts);
  }
  return dict;
}

// The Traditional Chinese texts contain no character that exists only in
// simplified writing. From OpenCC's own tables: a character is simplified-only
// when the simplified-to-traditional table maps it to other characters only,
// and none of them has it as its Taiwan form (so 台, 后 and 群 pass while 发,
// 网 and 简 fail). The texts must also already be in Taiwan's standard forms:
// OpenCC's traditional-to-Taiwan conversion leaves them unchanged.
TEST(CatalogueTest, TraditionalChineseHoldsNoSimplifiedOnlyCharacter) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto st = Dictionary(dir, "STCharacters");
  const auto tw = Dictionary(dir, "TWVariants");
  // A character that the table does not list is already its own Taiwan form. Where several are
  // listed, the first is taken.
  auto taiwanForm = [&](const QString& c) {
    auto it = tw.find(c);
    return it == tw.end() ? c : it->second.front();
  };
  QSet<QString> simplifiedOnly;
  for (const auto& [c, candidates] : st) {
    // QString counts UTF-16 units, and a character outside the basic plane takes two, so the limit
    // is 2 and not 1. A character that is among its own candidates is also valid in traditional
    // writing and is left out.
    if (c.size() > 2 || candidates.contains(c)) continue;
    bool ownTaiwanForm = false;
    for (const QString& t : candidates) ownTaiwanForm |= taiwanForm(t) == c;
    if (!ownTaiwanForm) simplifiedOnly.insert(c);
  }
  // Known cases check the derived set before it is used. An empty or misread table would otherwise
  // make the test pass for whatever text the catalogue holds.
  ASSERT_TRUE(simplifiedOnly.contains(QStringLiteral("发")));
  ASSERT_FALSE(simplifiedOnly.contains(QStringLiteral("群")));
  ASSERT_FALSE(simplifiedOnly.contains(QStringLiteral("台")));

  QString all;
  for (const auto& [key, entry] : Catalogue("zh_TW").messages()) {
    const QString text = entry.apply(Markers(entry.arity));
    // Added before the skip below, so the zh_CN entry still goes through the conversion check
    // further down.
    all += text + '\n';
    if (key == "zh_CN") continue;  // names Simplified Chinese in its own script
    // Going through UCS-4 keeps a surrogate pair together as one character, matching the keys of
    // the set.
    for (const uint cp : text.toUcs4()) {
      const QString c = QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
      EXPECT_FALSE(simplifiedOnly.contains(c)) << key << ": " << c.toStdString();
    }
  }
  const QString in = dir.filePath("zh_TW.txt");
  QFile f(in);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(all.toUtf8());
  // Closing writes out the buffered bytes; the tool started next has to find the whole file.
  f.close();
  const QString taiwan = RunTool("opencc", {"-c", "t2tw", "-i", in});
  // Comparing line by line makes a failure show just the changed text. A text with line breaks
  // covers several lines, equally on both sides.
  const QStringList got = taiwan.split('\n'), want = all.split('\n');
  ASSERT_EQ(got.size(), want.size());
  for (qsizetype i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].toStdString(), want[i].toStdString());
}

// Apart from the entries with wording of their own, the Traditional Chinese
// catalogue is the Simplified one in the other script: converting it back
// character by character gives the Simplified text.
TEST(CatalogueTest, TraditionalChineseFollowsTheSimplifiedTextElsewhere) {
  // Keys listed here are left out of the comparison. A key belongs in the set when its Traditional
  // text is worded differently from the Simplified one, not merely written in other characters.
  const QSet<QString> ownWording = {
      "nodeInForceFailed", "panelFailedUpdatingFromStoredUrl", "updatedFromStoredUrlPanelFailed",
      "addProxies", "addSsid", "allowLan", "allowLanDesc", "basicInfo", "batteryOptimizationDesc",
      "cacheCorrupt", "campusConfigNotFound", "campusNetworkNote", "cannotConnectToServer",
      "cannotGetGroupUrl", "cannotGetOfficialWebsiteUrl", "configDataDetected",
      "confirmDeleteProxyGroup", "confirmExitWindow", "connectivity", "createInviteCodeFailed",
      "dataChangedSave", "defaultText", "desc", "disableUDP", "editSsid", "excludeSsids",
      "excludeSsidsDesc", "fileIsUpdate", "general", "iconRecords", "iconUrl",
      "ignoreBatteryOptimization", "intranetIP", "knowledgeCenter", "landingProxyAuthOptional",
      "landingProxyDeleteConfirm", "landingProxyInfo", "landingProxyServer",
      "landingProxyServerRequired", "loadingServerConnection", "locationPermissionDeniedMessage",
      "locationPermissionDesc", "locationPermissionGuide", "loginStatusExpired", "moreDesc",
      "networkConnectionFailed", "networkConnectionTimeout", "networkRequestFailed",
      "notLoggedInCannotGetSubscribe", "onDemand", "onDemandDesc", "onlyStatisticsProxyDesc",
      "openInAppBrowser", "pleaseInputEmail", "proxyGroupDetectedAbnormal", "proxyGuard",
      "proxyGuardDesc", "proxyGuardInterval", "proxyGuardIntervalDesc", "requestTimeout",
      "resetPasswordFailed", "saveSettingsFailed", "serverResponseTimeout", "ssidsEmpty", "stackMode", "themeDesc",
      "unknownLinkType",
  };
  const MessageLookup& tw = Catalogue("zh_TW");
  const MessageLookup& cn = Catalogue("zh_CN");
  QStringList keys, texts;
  for (const auto& k : data::kKeys) {
    const QString key = QString::fromUtf8(k.key);
    // Language names are each in their own script.
    if (ownWording.contains(key) || key == "ja" || key == "zh_TW") continue;
    // keys and texts grow together, so position i in one belongs to position i in the other, and
    // later to line i of the tool's output.
    keys << key;
    // A line break inside a text is written as the two characters \n. Left as it is, it would add
    // a line and shift the texts after it against their keys.
    texts << Stored(*tw.entry(k.key), k.key).replace('\n', "\\n");
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString in = dir.filePath("zh_TW.txt");
  QFile f(in);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write((texts.join('\n') + '\n').toUtf8());
  f.close();
  const QStringList back = RunTool("opencc", {"-c", "t2s", "-i", in}).split('\n');
  // The final line break leaves an empty last element: three keys give four parts. Hence at least
  // as many lines as keys, not exactly as many.
  ASSERT_GE(back.size(), keys.size());
  for (qsizetype i = 0; i < keys.size(); ++i) {
    const QString simplified = Stored(*cn.entry(keys[i].toStdString()), keys[i].toStdString());
    // The Simplified text gets the same line-break escape, so both sides are in the form that went
    // through the file.
    EXPECT_EQ(back[i].toStdString(), QString(simplified).replace('\n', "\\n").toStdString())
        << keys[i].toStdString();
  }
}

}  // namespace
}  // namespace talvane::l10n
