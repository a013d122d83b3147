/*
 * Pins the exact results of the client's small helpers, from version order and label texts to
 * header parsing, number formats, ages and file writes. Most checks walk a local table of inputs
 * and wanted values and print the input on a mismatch. The file checks work on the real file
 * system, where later steps build on what earlier ones wrote, so their order matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/common/app_path.hpp"
#include "client/common/file_ext.hpp"
#include "client/common/utils.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::utils {
namespace {

TEST(Utils, Versions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"1.2", "1.2.0", 0},   {"1.2.3+5", "1.2.3", 1}, {"1.10.0", "1.9.9", 1},
               {"0.9", "1.0", -1},    {"2", "1.99.99", 1},     {"1.0.0+2", "1.0.0+10", -1}};
  // Each row is run both ways round, as swapping the arguments must flip the sign. Missing parts
  // count as zero, and the number after the plus compares as a number, so +2 sorts below +10.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
  EXPECT_THROW(CompareVersions("1.x", "1.0"), std::invalid_argument);
}

TEST(Utils, TimeTextsAndLabels) {
  // The input is in milliseconds: 3,723 s is 1 h 2 min 3 s, and 90,061 s is one day plus 3,661 s.
  EXPECT_EQ(GetTimeText(3'723'000), "01:02:03");
  EXPECT_EQ(GetTimeText(90'061'000), "1d 01:01:01");
  EXPECT_EQ(GetTimeText(0), "00:00:00");
  EXPECT_EQ(GetDateStringLast2(7), "07");
  EXPECT_EQ(GetDateStringLast2(123), "23");
  struct Case {
    const char* in;
    const char* want;
  } labels[] = {{"Home", "Home(1)"},     {"Home(1)", "Home(2)"}, {"Home(99)", "Home(100)"},
                {"Home(100)", "Home(101)"}, {"(7)", "(8)"},     {"A(1) b", "A(1) b(1)"},
                {"x(99999999999999999999)", "x(100000000000000000000)"}};
  // Only a number in parentheses at the very end is raised; otherwise (1) is appended. The row of
  // twenty nines is past the range of 64 bits, so the count cannot go through a built-in integer.
  for (const auto& c : labels) EXPECT_EQ(GetOverwriteLabel(c.in), c.want) << c.in;
}

TEST(Utils, LocalesAndDispositions) {
  EXPECT_EQ(GetLocaleForString("zh_Hant_TW"), (LocaleParts{"zh", "Hant", "TW"}));
  EXPECT_EQ(GetLocaleForString("en_US"), (LocaleParts{"en", std::nullopt, "US"}));
  EXPECT_EQ(GetLocaleForString("fr"), (LocaleParts{"fr", std::nullopt, std::nullopt}));
  EXPECT_EQ(GetLocaleForString(""), (LocaleParts{"", std::nullopt, std::nullopt}));
  // More than three parts give no locale at all, while an empty text still gives one with an empty
  // language.
  EXPECT_EQ(GetLocaleForString("a_b_c_d"), std::nullopt);
  EXPECT_EQ(GetLocaleForString(std::nullopt), std::nullopt);

  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  } cases[] = {
      {"attachment; filename*=UTF-8''%E9%A6%99%E6%B8%AF.yaml; filename=\"plain.yaml\"", "香港.yaml"},
      {"attachment; filename=sub.yaml", "sub.yaml"},
      {"attachment; filename=\"quoted name.yaml\"", "quoted name.yaml"},
      {"attachment; filename*=nosplit; filename=b.yaml", "b.yaml"},
      {"inline", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The filename* form wins over filename and is percent-decoded. Without its two quote marks it
  // is passed over and the plain name is taken.
  for (const auto& c : cases) EXPECT_EQ(GetFileNameForDisposition(c.header), c.want) << c.header.value_or("null");
}

TEST(Utils, IdsAreFreshAndShaped) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = Id();
    ASSERT_GE(id.size(), 24u);
    for (size_t k = id.size() - 8; k < id.size(); ++k) EXPECT_TRUE(id[k] >= 'a' && id[k] <= 'z') << id;
    // The insert reports false for an id already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(GetTrayIconPath(TrayIconColor::kNone), "assets/images/icon.ico");
  EXPECT_EQ(GetTrayIconPath(TrayIconColor::kRed), "assets/images/icon_red.ico");
  // The prefix takes eight characters and the suffix four, which leaves ten for the part between.
  EXPECT_TRUE(LogFile().starts_with("Talvane_") && LogFile().ends_with(".log") && LogFile().size() == 22);
}

TEST(Utils, TextsAndNumbers) {
  EXPECT_TRUE(IsUrl("https://a"));
  EXPECT_TRUE(IsUrl("ftp://a"));
  EXPECT_FALSE(IsUrl("HTTP://a"));
  EXPECT_FALSE(IsUrl("example.com"));
  EXPECT_TRUE(IsSvg("a.svg"));
  EXPECT_FALSE(IsSvg("a.SVG"));
  EXPECT_EQ(ToMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Blank candidates are skipped and the winner comes back trimmed; with no usable candidate the
  // result is an empty text.
  EXPECT_EQ(TakeFirstValid(" ", {std::nullopt, "  ", "  x  "}), "x");
  EXPECT_EQ(TakeFirstValid(std::nullopt), "");

  struct Case {
    double bytes;
    TrafficShow want;
  } traffic[] = {{1536, {"1.5", "KB"}},
                 {1024, {"1", "KB"}},
                 {1023, {"1023", "B"}},
                 {1024.0 * 1024 * 1024 * 1024 * 1024, {"1024", "TB"}},
                 {0, {"0", "B"}}};
  // TB is the largest unit, so 1024 to the fifth power stays 1024 TB rather than moving up once
  // more.
  for (const auto& c : traffic) EXPECT_EQ(Traffic(c.bytes), c.want) << c.bytes;
  EXPECT_EQ((TrafficShow{"1.5", "MB"}.Show()), "1.5MB");
  EXPECT_EQ(Fixed(2.0), "2");
  EXPECT_EQ(Fixed(1.5), "1.5");
  EXPECT_EQ(Fixed(100.0), "100");
  EXPECT_EQ(Fixed(1.26), "1.3");
  EXPECT_EQ(FormatPlanTransferEnable(0, false, "Unlimited"), "Unlimited");
  EXPECT_EQ(FormatPlanTransferEnable(std::nullopt, true, "Unlimited"), "Unlimited");
  // The flag tells the unit of the number: false means it is in GB already, true means bytes, so
  // 1536 becomes 1.5KB.
  EXPECT_EQ(FormatPlanTransferEnable(100, false, "Unlimited"), "100 GB");
  EXPECT_EQ(FormatPlanTransferEnable(1536, true, "Unlimited"), "1.5KB");

  EXPECT_DOUBLE_EQ(Ap(80, 1.0), 80);
  EXPECT_DOUBLE_EQ(Ap(80, 1.4), 96);
  EXPECT_DOUBLE_EQ(MAp(14, 1.4), 14);
  EXPECT_DOUBLE_EQ(MAp(10, 0.8), 9);
}

TEST(Utils, DatesAndAges) {
  EXPECT_EQ(UnixEpochToMillis(1'700'000'000), 1'700'000'000'000);
  EXPECT_EQ(UnixEpochToMillis(1'700'000'000'000), 1'700'000'000'000);
  // Eleven digits still count as seconds and are multiplied by 1000, while the thirteen-digit
  // value above passes through as milliseconds.
  EXPECT_EQ(UnixEpochToMillis(99'999'999'999), 99'999'999'999'000);
  const int64_t now = 1'700'000'000'000;
  const int64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  struct Case {
    int64_t age;
    RelativeAge want;
  } cases[] = {{59'000, {"justNow", 0}},    {-day, {"justNow", 0}},       {5 * minute, {"minutesAgo", 5}},
               {61 * minute, {"hoursAgo", 1}}, {29 * day, {"daysAgo", 29}}, {30 * day, {"monthsAgo", 1}},
               {364 * day, {"monthsAgo", 12}}, {365 * day, {"yearsAgo", 1}}};
  // A negative age, from a stamp ahead of now, reads as justNow. Months are 30 days, so 364 days
  // give 12 months, and years begin at 365.
  for (const auto& c : cases) EXPECT_EQ(LastUpdateTimeDesc(now - c.age, now), c.want) << c.age;
  // The test program runs in Europe/Berlin.
  EXPECT_EQ(ShowFull(0), "1970-01-01 01:00:00");
  EXPECT_EQ(ShowDate(0), "1970-01-01");
}

TEST(Files, PathsTempFilesAndSafeWrites) {
  AppPath p("/h");
  EXPECT_EQ(p.GetProfilePath(42), "/h/profiles/42.yaml");
  EXPECT_EQ(p.GetProvidersDirPath(42), "/h/profiles/providers/42");
  EXPECT_EQ(p.GetScriptPath(7), "/h/scripts/7.js");

  // The call must also create the file, since the stat on it further down has to succeed.
  std::string a = AppPath::TempFilePath(), b = AppPath::TempFilePath();
  EXPECT_NE(a, b);
  EXPECT_EQ(std::filesystem::path(a).parent_path(), std::filesystem::path(b).parent_path());
  struct stat st{};
  ASSERT_EQ(::stat(std::filesystem::path(a).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  SafeDelete(a);
  SafeDelete(b);
  EXPECT_FALSE(std::filesystem::exists(a));

  testsupport::TempDir dir("talvane-files");
  std::string deep = dir.Path() + "/x/y/z.txt";
  SafeWriteAsString(deep, "first");
  // The second text is shorter on purpose: if the old content were not cut off, the file would
  // read 2irst.
  SafeWriteAsString(deep, "2");
  std::ifstream in(deep);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "2");
  // Deleting a path that does not exist must not throw.
  SafeDelete(dir.Path() + "/missing");
  EXPECT_THROW(SafeDelete(dir.Path() + "/x"), std::filesystem::filesystem_error) << "a full folder needs recursive";
  SafeDelete(dir.Path() + "/x", true);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/x"));
}

}  // namespace
}  // namespace talvane::utils
