// The main views on the shell's objects: one state container, one
// preferences file, one database and one core for the whole client.
#pragma once

#include "client/app/client_root.hpp"

namespace talvane::app {

class Application;

// The proxy's run state the views set goes to the shell's global state, so
// the tray and the system proxy follow it.
ShellParts ShellPartsOf(Application& shell);

}  // namespace talvane::app
