// The TUN start's world, made before the program starts: a second network
// namespace behind a veth pair stands for the internet (a Shadowsocks node
// and an origin web server there), the process's own namespace routes an
// application's user nowhere but through a TUN device, and the helper runs
// as root without a unit, with its install token. The process then gives
// up the right to make network devices, so only a core that the helper
// starts can open the TUN device.
#pragma once

#include <string>

namespace talvane::e2e {

// The addresses on the veth pair: ours, and the far side's.
inline constexpr const char* kTunNearAddress = "10.57.0.1";
inline constexpr const char* kTunFarAddress = "10.57.0.2";
inline constexpr int kTunNodePort = 8388;
inline constexpr int kTunOriginPort = 8080;
// The application's user: only the TUN device's route reaches out for it.
inline constexpr int kTunAppUid = 65534;

// Whether this start is the TUN start (TALVANE_E2E_TUN).
bool TunStart();
// Makes the world; empty on success, else why not.
std::string PrepareTunWorld();
// Empty when the world is ready, else why not.
const std::string& TunWorldError();
// The helper's process id (0 when none runs).
int TunHelperPid();
// Ends what the world started and removes the far namespace.
void CloseTunWorld();

}  // namespace talvane::e2e
