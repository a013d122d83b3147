// A WebSocket peer for the carrier tests: python3-websockets on a free
// loopback port.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// python3-websockets in front of a TCP port on 127.0.0.1, as a WebSocket
// server with early data in the Sec-WebSocket-Protocol header: the
// header's bytes (base64url) go to the port first, then every message; what
// the port sends back goes out as binary messages; its log has a line
// "early data N" for each header that carried N bytes. With certificate and
// key files it serves over TLS.
class PyWebSocketBridge {
 public:
  std::string Start(int target, const std::string& cert = {}, const std::string& key = {}) {
    if (::access("/usr/bin/python3", X_OK) != 0) return "python3 is not installed";
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
      return "python3-websockets is not installed (Debian package python3-websockets)";
    dir_ = testsupport::MakeTempDir("talvane-pywsb");
    port_ = testsupport::FreePort();
    std::ofstream(dir_ + "/bridge.py") << R"(import asyncio, base64, ssl, sys, websockets
port, target = int(sys.argv[1]), int(sys.argv[2])
async def bridge(ws, path=None):
    early = ws.request_headers.get("Sec-WebSocket-Protocol", "")
    reader, writer = await asyncio.open_connection("127.0.0.1", target)
    if early:
        data = base64.urlsafe_b64decode(early + "=" * (-len(early) % 4))
        print("early data", len(data), flush=True)
        writer.write(data)
    async def up():
        async for m in ws:
            writer.write(m if isinstance(m, bytes) else m.encode())
            await writer.drain()
        writer.write_eof()
    async def down():
        while True:
            b = await reader.read(65536)
            if not b:
                break
            await ws.send(b)
        await ws.close()
    await asyncio.gather(up(), down(), return_exceptions=True)
    writer.close()
async def main():
    tls = None
    if len(sys.argv) > 4:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(bridge, "127.0.0.1", port, ssl=tls, max_size=None):
        await asyncio.Future()
asyncio.run(main())
)";
    std::vector<std::string> argv = {"/usr/bin/python3", dir_ + "/bridge.py", std::to_string(port_),
                                     std::to_string(target)};
    if (!cert.empty()) argv.insert(argv.end(), {cert, key});
    if (!d_.Start(argv, port_, dir_ + "/log")) return "websockets bridge did not start: " + d_.Error();
    return {};
  }
  ~PyWebSocketBridge() {
    d_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testsupport::Daemon d_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace ostrel::testing
