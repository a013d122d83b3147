/*
 * Bundles the application's objects and a few callbacks into the parts the views work with. The
 * callbacks forward to the global state, the core start-up step and the tray. Pointers are stored,
 * not copies, so the application must outlive the returned parts and their callbacks.
 */
#include "client/app/view_parts.hpp"

#include "client/app/application.hpp"
#include "client/app/global_state.hpp"
#include "client/app/system_action.hpp"

namespace talvane::app {

ShellParts ShellPartsOf(Application& shell) {
  ShellParts p;
  p.container = &shell.Container();
  p.prefs = &shell.Prefs();
  p.db = &shell.Database();
  p.service = &shell.Service();
  p.core = &shell.Core();
  p.coreAction = &shell.CoreActions();
  p.coreManager = &shell.CoreEvents();
  GlobalState* global = &shell.Global();
  p.started = [global](std::vector<GlobalState::UpdateTask> tasks) { global->HandleStart(std::move(tasks)); };
  p.stopped = [global] { global->HandleStop(); };
  Application* app = &shell;
  p.coreInitialised = [app] { app->OnCoreReady(); };
  p.updateTray = [app] { app->System().UpdateTray(); };
  p.notify = [global](const std::string& text) { global->ShowNotifier(text); };
  return p;
}

}  // namespace talvane::app
