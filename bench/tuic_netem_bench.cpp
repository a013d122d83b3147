// A probe program: uploads through our TUIC (version 5, BBR) and through our
// VLESS+TLS over TCP across a network namespace pair joined by a link shaped
// as by tc netem (50 ms RTT, 1 % loss, 100 Mbit/s), both in the same run,
// and prints TUIC's goodput against VLESS+TLS's. Needs root (network
// namespaces); where the kernel has no netem the user-space wire shapes the
// link. VLESS's TCP uses the kernel's default congestion control.
// TUIC_NETEM_MB sets the upload size (default 32).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/kernel/adapter/outbound/tuic.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "bench/answering_sink.hpp"
#include "bench/netns.hpp"
#include "testsupport/tempdir.hpp"

using namespace ostrel;

namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kServerIp = "10.78.0.1";
constexpr std::uint16_t kTuicPort = 4443, kVlessPort = 4444, kSinkPort = 4445;

const benchnetns::Pair g_pair{"t" + std::to_string(getpid()), "10.78.0"};

// The server side: a sink that answers one byte once a whole upload has
// come, our TUIC and VLESS listeners, and a tunnel that dials the sink.
[[noreturn]] void Serve(const std::string& home, std::size_t size) {
  constant::KernelPaths().SetHomeDir(home);
  // The client is on another host.
  listener::inbound::SetAllowedIPs({constant::ParsePrefix("0.0.0.0/0").value()});
  auto ln = listener::inbound::ListenContext(Context::Background(), "tcp",
                                             std::string(kServerIp) + ":" + std::to_string(kSinkPort));
  if (ln.err()) _exit(3);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  listener::tuic::TuicServer tc;
  tc.Listen = std::string(kServerIp) + ":" + std::to_string(kTuicPort);
  tc.Users = {{kUUID, "pw"}};
  tc.Certificate = "port.crt";
  tc.PrivateKey = "port.key";
  tc.CongestionController = "bbr";
  auto t = listener::tuic::Listener::New(tc, tunnel, {});
  listener::vless::VlessServer vc;
  vc.Listen = std::string(kServerIp) + ":" + std::to_string(kVlessPort);
  vc.Users = {{"u", kUUID, ""}};
  vc.Certificate = "port.crt";
  vc.PrivateKey = "port.key";
  auto v = listener::vless::Listener::New(tunnel, {}, vc);
  if (t.err() || v.err()) _exit(4);
  rt::RunAndWait(benchupload::Sink(ln.value(), size));
  _exit(0);
}

}  // namespace

int main() {
  if (getuid() != 0) {
    std::printf("tuic_netem_bench: needs root for network namespaces; skipped\n");
    return 0;
  }
  std::size_t mb = std::getenv("TUIC_NETEM_MB") ? std::strtoull(std::getenv("TUIC_NETEM_MB"), nullptr, 10) : 32;
  testsupport::TempDir dir("tuic-netem");
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:10.78.0.1"})};
  dir.Write("port.crt", own.CertPEM());
  dir.Write("port.key", own.KeyPEM());
  if (!g_pair.SetUp("delay 25ms loss 1% rate 100mbit limit 20000")) {
    std::printf("tuic_netem_bench: could not build the shaped namespaces (neither tc netem nor TUN devices); skipped\n");
    g_pair.TearDown();
    return 0;
  }
  pid_t server = fork();
  if (server == 0) {
    if (!benchnetns::Enter(g_pair.Ns("s"))) _exit(2);
    Serve(dir.Path(), mb << 20);
  }
  pid_t client = fork();
  if (client == 0) {
    if (!benchnetns::Enter(g_pair.Ns("c"))) _exit(2);
    usleep(500'000);
    outbound::TuicOption to;
    to.Name = "t";
    to.Server = kServerIp;
    to.Port = kTuicPort;
    to.UUID = kUUID;
    to.Password = "pw";
    to.SkipCertVerify = true;
    to.CongestionController = "bbr";
    outbound::VlessOption vo;
    vo.Name = "v";
    vo.Server = kServerIp;
    vo.Port = kVlessPort;
    vo.UUID = kUUID;
    vo.TLS = true;
    vo.SkipCertVerify = true;
    double vless = rt::RunAndWait(benchupload::TimedUpload(outbound::NewVless(vo).value(), kServerIp, kSinkPort, mb << 20));
    double tuic = rt::RunAndWait(benchupload::TimedUpload(outbound::NewTuic(to).value(), kServerIp, kSinkPort, mb << 20));
    std::printf("100 Mbit/s, 50 ms RTT, 1 %% loss, %zu MB upload:\n", mb);
    std::printf("  VLESS+TLS over TCP  %8.1f Mbit/s\n", vless);
    std::printf("  TUIC v5 (BBR)       %8.1f Mbit/s  (%5.0f %% of VLESS+TLS)\n", tuic, vless > 0 ? 100 * tuic / vless : 0);
    std::fflush(stdout);
    _exit(vless > 0 && tuic > 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(client, &st, 0);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  g_pair.PrintWireCounts();
  g_pair.TearDown();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}
