// The host's configuration methods: applying config.yaml, patching the
// running general settings, reading and validating profile files, and
// opening and closing the local listeners.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/host/common.hpp"
#include "core/kernel/config/config.hpp"

namespace talvane::core {

// The core-wide lock. Taken before the executor's lock, never after it.
std::mutex& CoreMutex();

// Set by initVorta, cleared by shutdown.
bool IsInitialized();
void SetInitialized(bool on);

// The methods; each returns the reply text ("" for success).
std::string handleSetupConfig(const std::string& text);
std::string handleUpdateConfig(const std::string& text);
// The listeners that could not open, "" when every one did.
std::string handleStartListener();
void handleStopListener();
// The profile as read, in its JSON form. data is the profile's path, or
// {"path": ..., "omit": [...]}: the entries named in omit (of proxies,
// proxy-groups and rules) come back empty, for a caller that copies them
// from the file itself.
ostrel::errors::Result<Json> handleGetConfig(const std::string& data);
std::string handleValidateConfig(const std::string& path);

// The parse error of config.yaml and the listeners that could not open,
// joined by "; ", or none.
Error applyConfig(const SetupParams& params);
// Puts an update's names, prefixes and ports into g as the kernel's values;
// a refusal may leave part of the update in g.
Error UpdateToGeneral(const pipe::UpdateRequest& update, ostrel::config::General& g);
// Puts each present member into effect; needs a running configuration.
// Answers the listeners that could not open, "" when every one did.
std::string updateConfig(const pipe::UpdateRequest& update);
// Brings the listeners in line with the running configuration, once
// startListener was called. Called with CoreMutex held. Each listener that
// could not open is named with its error ("mixed-port 7890: listen tcp
// 127.0.0.1:7890: bind: address already in use"), joined by "; "; "" when
// every one opened.
std::string updateListeners();

// Forgets the running configuration and the listeners-started flag (tests).
void ResetHostConfig();

}  // namespace talvane::core
