// The program's command line: --help on a machine without a display, and
// what the options give the composition.
#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include "client/app/program_root.hpp"

namespace talvane::app {
namespace {

// Runs the real program once for each spelling of the option. With both display variables gone and
// xcb demanded, Qt would abort the process as soon as a GUI application was created, so a normal
// exit shows that the help was answered before that.
TEST(CommandLine, HelpNeedsNoDisplay) {
  for (const char* option : {"--help", "-h", "-?", "--help-all"}) {
    SCOPED_TRACE(option);
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A platform that needs a display: the help must not load it.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TALVANE_CLIENT_BINARY), {QString::fromLatin1(option)});
    // The bound turns a hanging program into a failure.
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // One of the program's own options must be listed, so an empty or generic help text does not
    // pass.
    EXPECT_TRUE(out.contains(QStringLiteral("--profile <file>"))) << out.toStdString();
  }
}

// A repeated --config-source keeps both values in their order. The unknown option and the bare
// link must neither stop the parsing nor end up in another field; options not given stay empty.
TEST(CommandLine, OptionsAndUnknownArguments) {
  const CommandLine line = ParseCommandLine({QStringLiteral("Talvane"), QStringLiteral("--config-source"),
                                             QStringLiteral("http://a/1"), QStringLiteral("--config-source"),
                                             QStringLiteral("http://b/2"), QStringLiteral("--home"),
                                             QStringLiteral("/h"), QStringLiteral("--unknown"),
                                             QStringLiteral("talvane://install-config?url=x")});
  EXPECT_EQ(line.configSources, QStringList({QStringLiteral("http://a/1"), QStringLiteral("http://b/2")}));
  EXPECT_EQ(line.home, QStringLiteral("/h"));
  EXPECT_TRUE(line.screenshot.isEmpty());
  EXPECT_TRUE(line.profile.isEmpty());
}

}  // namespace
}  // namespace talvane::app
