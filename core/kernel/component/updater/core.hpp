// The core self-updater: asks the release channel for the latest version,
// downloads this platform's package, checks it against the digest the
// channel publishes, unpacks the executable and the Tailscale bridge library
// it comes with, checks that the bridge the new core will load is the one it
// was built with (else nothing is replaced), moves the running ones aside and
// copies the new ones into their places; a failed replace puts the old ones
// back.
#pragma once

#include <mutex>
#include <string>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::updater {

class CoreUpdater {
 public:
  // Blocks: for threads outside the io pool.
  Error Update(const std::string& currentExePath, const std::string& channel, bool force);

 private:
  std::mutex mu_;
};

CoreUpdater& DefaultCoreUpdater();

// The base address of a release channel ("alpha" or "release"), a folder
// ending in "/" that holds version.txt, the packages and <package>.sha256:
// TALVANE_RELEASE_BASE of the environment, else of the build, followed by
// "alpha/" or "latest/". Empty
// when the build names no release host; an update then fails at once.
std::string ChannelBase(const std::string& channel);
// Replaces a channel's base address (tests, other release hosts).
void SetChannelBase(const std::string& channel, std::string base);

// "ostrel-linux-amd64-v1" on this build.
std::string PackageStem();

}  // namespace ostrel::updater
