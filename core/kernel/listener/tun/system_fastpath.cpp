/*
 * Moves the system stack's per-packet address rewriting into the kernel when it can. Attach loads
 * a compiled BPF program through libbpf and hooks it to the device; Add and Remove then maintain
 * the map of flows it consults, and LastUsed and Rewritten read back what it recorded. A null
 * result from Load or Attach leaves rewriting to the caller. Builds without TALVANE_TUN_BPF get
 * stubs with the same interface, whose Attach returns null.
 */
#include "core/kernel/listener/tun/system_fastpath.hpp"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "core/kernel/log/log.hpp"

#ifdef TALVANE_TUN_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/pkt_cls.h>

// The compiled program (system_rewrite.bpf.c), generated at build time.
extern const unsigned char kSystemRewriteObject[];
extern const std::size_t kSystemRewriteObjectSize;
#endif

namespace ostrel::listener::tun {

#ifdef TALVANE_TUN_BPF
namespace {

// As the program has them.
struct FlowKey {
  std::uint8_t src[16], dst[16];
  std::uint16_t sport, dport;
  // The padding is named so that it can be zeroed: 16 + 16 + 2 + 2 + 1 + 3 = 40 bytes, with no
  // hidden gaps.
  std::uint8_t v6, pad[3];
};
struct FlowRewrite {
  std::uint8_t src[16], dst[16];
  std::uint16_t sport, dport;
  // Fills bytes 36 to 39, so that used sits at offset 40, aligned to 8.
  std::uint32_t pad;
  std::uint64_t used;
};
static_assert(sizeof(FlowKey) == 40 && sizeof(FlowRewrite) == 48);

template <class T>
T Pack(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to) {
  T t;
  // The kernel compares map keys byte for byte, so padding and the unused tail of an IPv4 address
  // must be zero, or a lookup would miss its entry.
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.src, from.ip.b.data(), from.ip.Len());
  std::memcpy(t.dst, to.ip.b.data(), to.ip.Len());
  // Ports are kept in packet byte order: 443 is stored as the bytes 01 BB.
  t.sport = htons(from.port);
  t.dport = htons(to.port);
  return t;
}

FlowKey Key(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to) {
  FlowKey k = Pack<FlowKey>(from, to);
  // Keeps an IPv4 address apart from an IPv6 one that has the same first bytes and zeros after
  // them.
  k.v6 = from.ip.v6 ? 1 : 0;
  return k;
}

// libbpf's own warnings belong in the debug log: a refused program only
// means the rewrite stays in user space.
int ToDebugLog(libbpf_print_level level, const char* fmt, va_list ap) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  std::string s(line);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  log::Debugln("[TUN] bpf: %s", s);
  return n;
}

}  // namespace

// Owns the loaded object. The three descriptors belong to it and end when it is closed, so they
// are not closed separately.
struct KernelRewrite::Object {
  bpf_object* obj = nullptr;
  int prog = -1, flows = -1, rewritten = -1;
  ~Object() {
    if (obj) bpf_object__close(obj);
  }
};

std::unique_ptr<KernelRewrite> KernelRewrite::Load() {
  // The print hook is process-wide, so a static initializer sets it just once, before the first
  // open.
  static const bool logged = [] {
    libbpf_set_print(ToDebugLog);
    return true;
  }();
  (void)logged;
  auto o = std::make_unique<Object>();
  LIBBPF_OPTS(bpf_object_open_opts, open, .object_name = "talvane_tun");
  o->obj = bpf_object__open_mem(kSystemRewriteObject, kSystemRewriteObjectSize, &open);
  if (!o->obj) return nullptr;
  if (int err = bpf_object__load(o->obj)) {
    log::Debugln("[TUN] system stack rewrites in user space: load: %s", std::strerror(-err));
    return nullptr;
  }
  bpf_program* prog = bpf_object__find_program_by_name(o->obj, "rewrite");
  bpf_map* flows = bpf_object__find_map_by_name(o->obj, "flows");
  bpf_map* rewritten = bpf_object__find_map_by_name(o->obj, "rewritten");
  // An early return destroys o, which closes the object.
  if (!prog || !flows || !rewritten) return nullptr;
  o->prog = bpf_program__fd(prog);
  o->flows = bpf_map__fd(flows);
  o->rewritten = bpf_map__fd(rewritten);
  std::unique_ptr<KernelRewrite> k(new KernelRewrite());
  k->obj_ = std::move(o);
  return k;
}

// The filter holds its own reference to the program and is not detached here, so the device should
// end with its user.
std::unique_ptr<KernelRewrite> KernelRewrite::Attach(int ifindex) {
  auto k = Load();
  if (!k) return nullptr;
  LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = ifindex, .attach_point = BPF_TC_EGRESS);
  int err = bpf_tc_hook_create(&hook);
  // -EEXIST means the device already has the hook, which serves as well.
  if (err && err != -EEXIST) {
    log::Debugln("[TUN] system stack rewrites in user space: hook: %s", std::strerror(-err));
    return nullptr;
  }
  LIBBPF_OPTS(bpf_tc_opts, attach, .prog_fd = k->obj_->prog);
  if ((err = bpf_tc_attach(&hook, &attach))) {
    log::Debugln("[TUN] system stack rewrites in user space: attach: %s", std::strerror(-err));
    return nullptr;
  }
  return k;
}

KernelRewrite::Verdict KernelRewrite::Run(std::vector<std::byte>& packet) const {
  // Leaves 256 bytes of room for output longer than the input; data_size_out then gives the real
  // length.
  std::vector<std::byte> out(packet.size() + 256);
  LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = packet.data(), .data_out = out.data(),
              .data_size_in = static_cast<std::uint32_t>(packet.size()),
              .data_size_out = static_cast<std::uint32_t>(out.size()), .repeat = 1);
  if (bpf_prog_test_run_opts(obj_->prog, &run)) return Verdict::Failed;
  out.resize(run.data_size_out);
  packet = std::move(out);
  switch (run.retval) {
    case TC_ACT_OK: return Verdict::Passed;
    case TC_ACT_REDIRECT: return Verdict::Rewritten;
    case TC_ACT_SHOT: return Verdict::Dropped;
    // The packet already holds the program's output here, unlike after a failed run.
    default: return Verdict::Failed;
  }
}

KernelRewrite::~KernelRewrite() = default;
bool KernelRewrite::Built() noexcept { return true; }

void KernelRewrite::Add(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to,
                        const transport::netstack::Endpoint& newFrom, const transport::netstack::Endpoint& newTo) {
  const FlowKey k = Key(from, to);
  FlowRewrite r = Pack<FlowRewrite>(newFrom, newTo);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Starting at the current time lets an entry no packet has hit age from its creation, not from
  // boot. For example, 5 s and 20 ns become 5000000020.
  r.used = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
  // A full table leaves the flow to the stack's own rewrite.
  (void)bpf_map_update_elem(obj_->flows, &k, &r, BPF_ANY);
}

void KernelRewrite::Remove(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to) {
  const FlowKey k = Key(from, to);
  (void)bpf_map_delete_elem(obj_->flows, &k);
}

std::optional<TimePoint> KernelRewrite::LastUsed(const transport::netstack::Endpoint& from, const transport::netstack::Endpoint& to) const {
  const FlowKey k = Key(from, to);
  FlowRewrite r;
  // A missing entry gives no time, which the stack's Idle check counts as idle in the kernel.
  if (bpf_map_lookup_elem(obj_->flows, &k, &r)) return std::nullopt;
  // The program's clock is the monotonic one, as the steady clock is here.
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(r.used)));
}

std::uint64_t KernelRewrite::Rewritten() const {
  std::uint32_t zero = 0;
  // Stays 0 if the lookup fails.
  std::uint64_t n = 0;
  (void)bpf_map_lookup_elem(obj_->rewritten, &zero, &n);
  return n;
}

#else

struct KernelRewrite::Object {};
std::unique_ptr<KernelRewrite> KernelRewrite::Attach(int) { return nullptr; }
std::unique_ptr<KernelRewrite> KernelRewrite::Load() { return nullptr; }
KernelRewrite::Verdict KernelRewrite::Run(std::vector<std::byte>&) const { return Verdict::Failed; }
KernelRewrite::~KernelRewrite() = default;
bool KernelRewrite::Built() noexcept { return false; }
void KernelRewrite::Add(const transport::netstack::Endpoint&, const transport::netstack::Endpoint&, const transport::netstack::Endpoint&,
                        const transport::netstack::Endpoint&) {}
void KernelRewrite::Remove(const transport::netstack::Endpoint&, const transport::netstack::Endpoint&) {}
std::optional<TimePoint> KernelRewrite::LastUsed(const transport::netstack::Endpoint&, const transport::netstack::Endpoint&) const {
  return std::nullopt;
}
std::uint64_t KernelRewrite::Rewritten() const { return 0; }

#endif

}  // namespace ostrel::listener::tun
