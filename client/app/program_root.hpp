// The client as the program assembles it: its command line, the client's
// root, the desktop shell on it and the main views. main() and the
// end-to-end tests build it the same way.
#pragma once

#include <QtCore/QCommandLineParser>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <string>

namespace talvane {
class FileDialogs;
}
namespace talvane::views {
class ViewsRoot;
}

namespace talvane::app {

class Application;
class ClientRoot;
class InstanceActivation;
class SingleInstanceLock;

struct CommandLine {
  QString screenshot;  // a rendering run when set
  QString home;
  QString core;
  QStringList configSources;
  QString profile;
};

// Before the application object exists: what Qt reads at its creation.
void PrepareApplication();
// Once it exists: the program's names, the tray that keeps it running, its
// look.
void ConfigureApplication();

// The program's options, for the run and for --help.
void AddProgramOptions(QCommandLineParser& parser);
// Unknown arguments are no error: a later start hands them over as given.
CommandLine ParseCommandLine(const QStringList& arguments);

class ProgramRoot {
 public:
  enum class Outcome { kRunning, kHandedOver, kFailed };

  // programDir: where the client's programs and bundled files are.
  ProgramRoot(CommandLine line, std::string programDir, FileDialogs& dialogs);
  ~ProgramRoot();

  // Takes the single instance, builds the client and starts it (a rendering
  // run neither takes the instance nor starts the core). Throws with the
  // start-up error.
  Outcome Start(const QStringList& arguments);

  Application& Shell() { return *shell_; }
  ClientRoot& Client() { return *client_; }
  views::ViewsRoot* Views() { return views_; }

 private:
  CommandLine line_;
  std::string programDir_;
  FileDialogs& dialogs_;
  std::unique_ptr<SingleInstanceLock> lock_;
  std::unique_ptr<InstanceActivation> activation_;
  // The root outlives the shell built on it, whose engine holds the view
  // models.
  std::unique_ptr<ClientRoot> client_;
  std::unique_ptr<Application> shell_;
  views::ViewsRoot* views_ = nullptr;
};

}  // namespace talvane::app
