// A WebSocket peer for the carrier tests: python3-websockets on a free
// loopback port.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::testing {

// python3-websockets as the server: sends the request path and the early
// data header first, then echoes every message.
class PyWebSocket {
 public:
  std::string Start() {
    if (::access("/usr/bin/python3", X_OK) != 0) return "python3 is not installed";
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
      return "python3-websockets is not installed (Debian package python3-websockets)";
    dir_ = testsupport::MakeTempDir("talvane-pyws");
    port_ = testsupport::FreePort();
    std::ofstream(dir_ + "/srv.py") << R"(import asyncio, sys, websockets
async def echo(ws, path=None):
    await ws.send("path=%s proto=%s" % (ws.path, ws.request_headers.get("Sec-WebSocket-Protocol", "")))
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_size=None):
        await asyncio.Future()
asyncio.run(main())
)";
    if (!d_.Start({"/usr/bin/python3", dir_ + "/srv.py", std::to_string(port_)}, port_, dir_ + "/log"))
      return "websockets server did not start: " + d_.Error();
    return {};
  }
  ~PyWebSocket() {
    d_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }

 private:
  testsupport::Daemon d_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace ostrel::testing
