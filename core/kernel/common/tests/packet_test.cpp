/*
 * Checks the wrappers around packet connections: reads that hand out pooled storage with a
 * function to give it back, writes that are kept whole between threads, a wrapper that keeps an
 * owner alive, and one that ties a packet connection to a single peer. Most tests push datagrams
 * into a fake and look at what the wrapper returns or what the fake recorded; a few use real
 * loopback sockets. The coroutine bodies use EXPECT, since the plain return inside ASSERT does not
 * compile in a coroutine, and leave by co_return where going on makes no sense.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/kernel/common/net/packet/bind.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/packet_fakes.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeBufferPacketConn;
using testing::FakePacketConn;
using testing::RunTask;
using testing::Str;

namespace ip = asio::ip;

// The bytes run 1, 8, 15 and wrap at 256: byte 36 is 253 and byte 37 is 4. As 7 is odd, no value
// repeats within 256 bytes, so shifted or swapped data shows.
std::vector<std::byte> IndexPattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 7 + 1);
  return v;
}

// The storage at p is the next 16384-byte block this thread's pool hands out.
bool BackInPool(const std::byte* p) {
  // Takes a block and compares addresses, so it relies on the block given back last being handed
  // out first. No other block of this size may be taken or returned on this thread between the put
  // and this call. p is only compared, not read, as its storage may already belong to the pool.
  pool::Block b = pool::Get(16384);
  bool same = b.data() == p && b.capacity() == 16384;
  (void)pool::Put(std::move(b));
  return same;
}

TEST(PutFunc, GivesStorageBackExactlyOnce) {
  {
    pool::Block b = pool::Get(16384);
    // The address is noted before the move, because afterwards b no longer owns the storage.
    const std::byte* p = b.data();
    packet::PutFunc put(std::move(b));
    EXPECT_TRUE(put);
    put();
    EXPECT_FALSE(put);
    put();  // nothing left to give back
    EXPECT_TRUE(BackInPool(p));
  }
  {
    // Dropped uncalled, and moved first: given back once by the last holder.
    pool::Block b = pool::Get(16384);
    // Ownership goes from a to moved to last, and the inner scope ends the last holder without a
    // call; its destructor has to do the work.
    const std::byte* p = b.data();
    packet::PutFunc a(std::move(b));
    packet::PutFunc moved = std::move(a);
    EXPECT_FALSE(a);
    { packet::PutFunc last = std::move(moved); }
    EXPECT_TRUE(BackInPool(p));
  }
  {
    buf::Buffer b = buf::NewPacket();
    // A fresh buffer is all free space, so its free region starts where the block does and can be
    // compared with what the pool hands out.
    const std::byte* p = b.FreeBytes().data();
    packet::PutFunc put(std::move(b));
    put();
    EXPECT_TRUE(BackInPool(p));
  }
  // A default PutFunc tests false and may still be called, so a reader of a result without storage
  // need not check first.
  packet::PutFunc null;
  EXPECT_FALSE(null);
  null();
}

TEST(EnhancePacketConn, PicksTheFastestForm) {
  auto fake = std::make_shared<FakePacketConn>();
  auto e = packet::NewEnhancePacketConn(fake);
  EXPECT_NE(dynamic_cast<packet::EnhancePacketConnAdapter*>(e.get()), nullptr);
  // A connection that already has the enhanced form comes back as it is and is not wrapped twice.
  EXPECT_EQ(packet::NewEnhancePacketConn(e), e);

  auto fb = std::make_shared<FakeBufferPacketConn>();
  auto eb = std::dynamic_pointer_cast<packet::EnhanceBufferPacketConnAdapter>(packet::NewEnhancePacketConn(fb));
  ASSERT_NE(eb, nullptr);
  EXPECT_FALSE(eb->HasReadWaiter());
  // This flag decides whether the fake's CreateReadWaiter returns a waiter or null, so a new
  // wrapper is made after changing it.
  fb->offerWaiter = true;
  eb = std::dynamic_pointer_cast<packet::EnhanceBufferPacketConnAdapter>(packet::NewEnhancePacketConn(fb));
  ASSERT_NE(eb, nullptr);
  EXPECT_TRUE(eb->HasReadWaiter());

  auto [udp, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err);
  // A real UDP socket gets an adapter of its own, not the generic one.
  EXPECT_NE(dynamic_cast<packet::EnhanceUDPConnAdapter*>(packet::NewEnhancePacketConn(udp).get()), nullptr);
  udp->Close();
}

TEST(EnhancePacketConn, WrappersReportUpstreamAndReplaceability) {
  auto fake = std::make_shared<FakePacketConn>();
  auto owner = std::make_shared<int>(1);
  struct Case {
    const char* name;
    // Held by the common base, because the bind wrapper is a stream connection and the others are
    // packet connections.
    std::shared_ptr<net::NetObject> conn;
    bool reader, writer;
  } cases[] = {
      {"enhance", packet::NewEnhancePacketConn(fake), true, true},
      {"ref", packet::NewRefPacketConn(fake, owner), true, true},
      {"thread-safe", packet::NewThreadSafePacketConn(fake), true, false},
      {"bind", net::NewBindPacketConn(fake, net::Addr::Udp(ip::make_address("127.0.0.1"), 1)), false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.conn->ReaderReplaceable(), c.reader) << c.name;
    EXPECT_EQ(c.conn->WriterReplaceable(), c.writer) << c.name;
    // The chain reaches the connection passed in.
    net::NetObject* o = c.conn.get();
    while (o && o != fake.get()) o = o->Upstream();
    // The walk ends at null when a link is missing, so a broken chain shows up as a mismatch here.
    EXPECT_EQ(o, fake.get()) << c.name;
  }
}

Task<void> GenericDatagram() {
  auto fake = std::make_shared<FakePacketConn>();
  auto e = packet::NewEnhancePacketConn(fake);
  auto from = net::Addr::Udp(ip::make_address("10.0.0.1"), 5353);
  auto want = IndexPattern(1200);
  // Push takes the bytes by value, so want stays whole for the comparison below.
  fake->Push(want, from);
  packet::WaitReadResult r = co_await e->WaitReadFrom();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.addr, from);
  EXPECT_EQ(r.data.size(), 1200u);
  // EXPECT does not stop the test, and the memcmp below would read past the end of shorter data.
  if (r.data.size() != 1200u) co_return;
  EXPECT_EQ(std::memcmp(r.data.data(), want.data(), want.size()), 0);
  EXPECT_TRUE(r.put);
  // The data lies inside the pooled block, so it is compared before put() and only its address is
  // kept for afterwards.
  const std::byte* p = r.data.data();
  r.put();
  EXPECT_TRUE(BackInPool(p));

  // An empty datagram: the sender, no data and nothing to give back.
  fake->Push({}, from);
  r = co_await e->WaitReadFrom();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.data.empty());
  EXPECT_FALSE(r.put);
  EXPECT_EQ(r.addr, from);

  fake->Close();
  r = co_await e->WaitReadFrom();
  // The fake's close error must come through the wrapper still recognisable as such.
  EXPECT_TRUE(r.err.Is(errors::NetClosed()));
  EXPECT_FALSE(r.put);
}

TEST(EnhancePacketConn, DatagramInAPooledBlock) { RunTask(GenericDatagram()); }

// Sends one datagram between two real sockets on the given loopback address, then ends a read by
// deadline and another by close. Port 0 gives each socket a free port, read back through
// LocalAddr. Only the receiving socket is wrapped.
Task<void> UdpDatagram(const char* loopback) {
  auto ex = co_await asio::this_coro::executor;
  auto lo = ip::make_address(loopback);
  auto [a, ea] = net::ListenUdp(ex, ip::udp::endpoint(lo, 0));
  auto [b, eb] = net::ListenUdp(ex, ip::udp::endpoint(lo, 0));
  if (ea || eb) {
    ADD_FAILURE() << "no " << loopback << ": " << ea.Text() << eb.Text();
    co_return;
  }
  auto e = packet::NewEnhancePacketConn(b);
  auto want = IndexPattern(1200);
  // The kernel queues the datagram at the receiver, so the write can finish before anyone reads.
  IoResult w = co_await a->WriteTo(want, b->LocalAddr());
  EXPECT_FALSE(w.err());
  packet::WaitReadResult r = co_await e->WaitReadFrom();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr, a->LocalAddr());
  EXPECT_EQ(r.data.size(), 1200u);
  if (r.data.size() != 1200u) co_return;
  EXPECT_EQ(std::memcmp(r.data.data(), want.data(), want.size()), 0);
  const std::byte* p = r.data.data();
  r.put();
  EXPECT_TRUE(BackInPool(p));

  // The socket's read deadline ends the readiness wait.
  (void)e->SetReadDeadline(Clock::now() + 50ms);
  // Nothing is queued at this point, so only the 50 ms deadline can end the wait.
  r = co_await e->WaitReadFrom();
  EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Text();
  EXPECT_FALSE(r.put);
  (void)e->SetReadDeadline(TimePoint());

  // b is closed through its wrapper, while a is closed directly at the end.
  e->Close();
  r = co_await e->WaitReadFrom();
  EXPECT_TRUE(r.err) << "read after close";
  a->Close();
}

TEST(EnhanceUDPConn, ReceivesIntoAPooledBlockV4) { RunTask(UdpDatagram("127.0.0.1")); }

TEST(EnhanceUDPConn, ReceivesIntoAPooledBlockV6) {
  // Hosts without IPv6 loopback cannot run this case.
  ip::udp::socket probe(rt::IoContext());
  boost::system::error_code ec;
  probe.open(ip::udp::v6(), ec);
  // Opening can succeed on a host that has no ::1 address, so the probe binds as well. Without it
  // UdpDatagram would report such a host as a failure instead of a skip.
  if (!ec) probe.bind(ip::udp::endpoint(ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  probe.close();
  RunTask(UdpDatagram("::1"));
}

TEST(EnhanceUDPConn, SenderAddressTranslation) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // Socket addresses hold the port in network byte order; the address bytes copied below are in
  // that order already.
  in6.sin6_port = htons(443);
  auto fe80 = ip::make_address_v6("fe80::1").to_bytes();
  std::memcpy(&in6.sin6_addr, fe80.data(), fe80.size());

  // The scope id names the interface a link-local address belongs to; if it were lost, a reply to
  // fe80::1 could not be routed.
  struct Case {
    std::uint32_t scope;
    unsigned long want;
  } cases[] = {{0, 0}, {3, 3}};
  for (auto c : cases) {
    in6.sin6_scope_id = c.scope;
    net::Addr a = packet::detail::SenderAddr(&in6, sizeof in6);
    ASSERT_TRUE(a.IsIp());
    EXPECT_EQ(a.Network(), "udp");
    EXPECT_EQ(a.Port(), 443);
    ASSERT_TRUE(a.IpAddr().is_v6());
    EXPECT_EQ(a.IpAddr().to_v6().scope_id(), c.want);
  }

  // An IPv4 sender on a dual-stack socket reads as IPv4.
  auto mapped = ip::make_address_v6("::ffff:192.0.2.7").to_bytes();
  std::memcpy(&in6.sin6_addr, mapped.data(), mapped.size());
  // The loop above leaves the scope at 3, so it is cleared before the mapped address is tried.
  in6.sin6_scope_id = 0;
  EXPECT_EQ(packet::detail::SenderAddr(&in6, sizeof in6), net::Addr::Udp(ip::make_address("192.0.2.7"), 443));

  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(53);
  in4.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(packet::detail::SenderAddr(&in4, sizeof in4), net::Addr::Udp(ip::make_address("127.0.0.1"), 53));
  // A receive that reports no sender.
  EXPECT_FALSE(packet::detail::SenderAddr(&in4, 0).IsValid());
}

// Runs the same four datagrams through ReadPacket or, with waiter set, through WaitReadPacket, and
// expects the same results from both.
Task<void> BufferDatagrams(bool waiter) {
  auto fb = std::make_shared<FakeBufferPacketConn>();
  // Set before wrapping, so that the wrapper can get a waiter from the fake.
  fb->offerWaiter = waiter;
  auto e = packet::NewEnhancePacketConn(fb);

  // A destination with a host name is the sender as it is.
  auto dns = net::Addr::Fqdn("udp", "dns.example", 53);
  fb->Push(Bytes("query"), dns);
  packet::WaitReadResult r = co_await e->WaitReadFrom();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.addr.IsFqdn());
  EXPECT_EQ(r.addr.Host(), "dns.example");
  EXPECT_EQ(r.addr.Port(), 53);
  EXPECT_EQ(Str(r.data), "query");
  EXPECT_TRUE(r.put);
  r.put();

  // An IP destination becomes a UDP address.
  fb->Push(Bytes("x"), net::Addr::Ip("ip", ip::make_address("192.0.2.1"), 80));
  r = co_await e->WaitReadFrom();
  // The address went in with network "ip"; the result must equal one built as UDP, with the IP and
  // port unchanged.
  EXPECT_EQ(r.addr, net::Addr::Udp(ip::make_address("192.0.2.1"), 80));
  r.put();

  // An error: no data, nothing to give back, the sender and the error.
  auto broken = Error::New("broken");
  // The fake returns this error once, together with the datagram, and then clears it, so the read
  // after it succeeds again.
  fb->readError = broken;
  fb->Push(Bytes("lost"), dns);
  r = co_await e->WaitReadFrom();
  EXPECT_EQ(r.err, broken);
  EXPECT_TRUE(r.data.empty());
  // The fake did fill a buffer with "lost", but the caller gets neither the bytes nor a function
  // to release them.
  EXPECT_FALSE(r.put);
  EXPECT_EQ(r.addr.Host(), "dns.example");

  // An empty datagram.
  fb->Push({}, dns);
  r = co_await e->WaitReadFrom();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.data.empty());
  EXPECT_FALSE(r.put);

  if (waiter) {
    // Default options on every call.
    EXPECT_EQ(fb->waiterInits.load(), 4);
    EXPECT_EQ(fb->waitOpts.frontHeadroom + fb->waitOpts.rearHeadroom + fb->waitOpts.mtu, 0u);
  } else {
    // The fake returned no waiter, so its set-up call must not have been made.
    EXPECT_EQ(fb->waiterInits.load(), 0);
  }
}

TEST(EnhanceBufferPacketConn, ReadsManagedBuffers) { RunTask(BufferDatagrams(false)); }
TEST(EnhanceBufferPacketConn, ReadsThroughTheReadWaiter) { RunTask(BufferDatagrams(true)); }

// Sends count messages of 16 equal characters, so either half of a split write tells by its first
// character who sent it. The connection is taken by value, which keeps it alive while the
// coroutine runs on its own strand. Stops at the first error.
Task<IoResult> WriteMany(packet::EnhancePacketConnPtr c, char tag, int count) {
  std::string msg(16, tag);
  for (int i = 0; i < count; ++i) {
    IoResult r = co_await c->WriteTo(buf::AsBytes(msg), net::Addr::Udp(ip::make_address("127.0.0.1"), 9));
    if (r.err()) co_return r;
  }
  co_return IoResult{};
}

// Sends the same messages as WriteMany, but through WritePacket. That call takes its buffer over,
// so each round fills a new one. The connection passed in must offer the buffer operations.
Task<Error> WritePackets(packet::EnhancePacketConnPtr c, char tag, int count) {
  auto* ops = dynamic_cast<net::BufferPacketConn*>(c.get());
  std::string msg(16, tag);
  for (int i = 0; i < count; ++i) {
    buf::Buffer b = buf::NewSize(msg.size());
    (void)b.WriteString(msg);
    if (Error e = co_await ops->WritePacket(std::move(b), net::Addr::Udp(ip::make_address("127.0.0.1"), 9)))
      co_return e;
  }
  co_return Error();
}

// Each write reached the fake as two halves; both halves of a write must be
// next to each other.
void ExpectWholeWrites(FakePacketConn& fake, std::size_t writes) {
  // With 40 writes there are 80 records, read as pairs. Two writes mixed as a, b, a, b give two
  // pairs with different letters and so count as two broken ones.
  auto w = fake.Written();
  ASSERT_EQ(w.size(), writes * 2);
  std::size_t broken = 0;
  for (std::size_t i = 0; i < w.size(); i += 2)
    if (Str(w[i].data)[0] != Str(w[i + 1].data)[0]) ++broken;
  EXPECT_EQ(broken, 0u);
}

TEST(ThreadSafePacketConn, WritesNeverInterleave) {
  auto fake = std::make_shared<FakePacketConn>();
  // The fake now records half a message, pauses 2 ms and records the rest, which gives the other
  // writer a chance to get in between unless the wrapper holds it back.
  fake->splitWrites = true;
  auto ts = packet::NewThreadSafePacketConn(fake);
  auto a = testing::Go(WriteMany(ts, 'a', 20));
  auto b = testing::Go(WriteMany(ts, 'b', 20));
  // get() blocks until the writer is done; the record is complete only after both have returned.
  EXPECT_FALSE(a.get().err());
  EXPECT_FALSE(b.get().err());
  ExpectWholeWrites(*fake, 40);
}

TEST(ThreadSafePacketConn, BufferWritesShareTheLock) {
  auto fake = std::make_shared<FakeBufferPacketConn>();
  fake->splitWrites = true;
  auto ts = packet::NewThreadSafePacketConn(fake);
  ASSERT_NE(dynamic_cast<packet::ThreadSafeBufferPacketConn*>(ts.get()), nullptr);
  auto a = testing::Go(WriteMany(ts, 'a', 20));
  // One writer uses WriteTo and the other WritePacket. A separate lock for each kind would keep
  // each writer whole and still let the two mix.
  auto b = testing::Go(WritePackets(ts, 'b', 20));
  EXPECT_FALSE(a.get().err());
  EXPECT_FALSE(b.get());
  ExpectWholeWrites(*fake, 40);
}

Task<void> ReaderPassesBlockedWriter() {
  auto fake = std::make_shared<FakePacketConn>();
  auto ts = packet::NewThreadSafePacketConn(fake);
  // Set before the writer starts, so its write stays inside the fake until the flag is cleared.
  fake->holdWrites = true;
  auto w = testing::Go(WriteMany(ts, 'w', 1));
  fake->Push(Bytes("in"), net::Addr::Udp(ip::make_address("127.0.0.1"), 7));
  // If reads waited for the same lock as writes, this one would be stuck behind the held writer.
  packet::WaitReadResult r = co_await ts->WaitReadFrom();
  EXPECT_EQ(Str(r.data), "in");
  EXPECT_NE(w.wait_for(0s), std::future_status::ready);
  // Has to come before the wait below, since the writer cannot finish while the flag is set.
  fake->holdWrites = false;
  EXPECT_TRUE(co_await testing::Ready(w));
}

TEST(ThreadSafePacketConn, BlockedWriterDoesNotBlockReader) { RunTask(ReaderPassesBlockedWriter()); }

// Reads once through the enhanced call and once through ReadPacket, to show that the wrapper
// passes both on to the fake.
Task<void> RefReads(std::shared_ptr<FakeBufferPacketConn> fake, packet::EnhancePacketConnPtr r) {
  fake->Push(Bytes("one"), net::Addr::Udp(ip::make_address("127.0.0.1"), 7));
  auto w = co_await r->WaitReadFrom();
  EXPECT_EQ(Str(w.data), "one");
  fake->Push(Bytes("two"), net::Addr::Udp(ip::make_address("127.0.0.1"), 7));
  buf::Buffer b = buf::NewPacket();
  auto* ops = dynamic_cast<net::BufferPacketConn*>(r.get());
  EXPECT_NE(ops, nullptr);
  if (!ops) co_return;
  auto rr = co_await ops->ReadPacket(b);
  EXPECT_FALSE(rr.err());
  EXPECT_EQ(b.String(), "two");
}

TEST(RefPacketConn, KeepsItsOwnerAliveAndForwards) {
  auto fake = std::make_shared<FakeBufferPacketConn>();
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> weak = owner;
  // The owner is moved in, so the wrapper holds the only strong reference and weak shows when it
  // lets go.
  auto r = packet::NewRefPacketConn(fake, std::move(owner));
  EXPECT_NE(dynamic_cast<packet::RefBufferPacketConn*>(r.get()), nullptr);
  EXPECT_FALSE(weak.expired());
  RunTask(RefReads(fake, r));
  EXPECT_FALSE(weak.expired());
  // The copy of r given to RefReads must be gone by now as well, or the owner would still be
  // alive.
  r.reset();
  EXPECT_TRUE(weak.expired());

  auto plain = packet::NewRefPacketConn(std::make_shared<FakePacketConn>(), std::make_shared<int>(1));
  // The wrapper must not offer buffer operations that the connection under it lacks.
  EXPECT_EQ(dynamic_cast<net::BufferPacketConn*>(plain.get()), nullptr);
}

Task<void> BindOverUdp() {
  auto ex = co_await asio::this_coro::executor;
  auto lo = ip::make_address("127.0.0.1");
  auto [peer, e1] = net::ListenUdp(ex, ip::udp::endpoint(lo, 0));
  auto [mine, e2] = net::ListenUdp(ex, ip::udp::endpoint(lo, 0));
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  net::ConnPtr c = net::NewBindPacketConn(mine, peer->LocalAddr());
  EXPECT_EQ(c->RemoteAddr(), peer->LocalAddr());
  EXPECT_EQ(c->LocalAddr(), mine->LocalAddr());

  // Write takes no address; the wrapper supplies the peer it was made with, and the peer sees the
  // datagram come from mine.
  IoResult w = co_await c->Write(buf::AsBytes("hi"));
  EXPECT_EQ(w.value(), 2u);
  std::byte b[64];
  net::PacketReadResult pr = co_await peer->ReadFrom(b);
  EXPECT_EQ(Str({b, pr.n}), "hi");
  EXPECT_EQ(pr.addr, mine->LocalAddr());

  co_await peer->WriteTo(buf::AsBytes("yo"), mine->LocalAddr());
  IoResult r = co_await c->Read(b);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(Str({b, r.value()}), "yo");
  c->Close();
  peer->Close();
}

TEST(BindPacketConn, StreamToOnePeer) { RunTask(BindOverUdp()); }

TEST(BindPacketConn, NoLocalAddressReadsAsZero) {
  auto c = net::NewBindPacketConn(std::make_shared<FakePacketConn>(), net::Addr::Udp(ip::make_address("1.2.3.4"), 5));
  EXPECT_EQ(c->LocalAddr(), net::Addr::Udp(ip::make_address("0.0.0.0"), 0));
}

TEST(CustomAddr, CarriesNetworkTextAndRawAddress) {
  auto raw = net::Addr::Udp(ip::make_address("127.0.0.1"), 5000);
  net::Addr a = net::NewCustomAddr("ss-out", "c5d1f0", raw);
  EXPECT_EQ(a.Network(), "ss-out");
  EXPECT_EQ(a.String(), "c5d1f0");
  EXPECT_EQ(a.RawAddr(), raw);
  EXPECT_EQ(a, net::NewCustomAddr("ss-out", "c5d1f0", raw));
  // The raw address takes part in the comparison: network and text are equal here, and port 5001
  // instead of 5000 makes the two differ.
  EXPECT_FALSE(a == net::NewCustomAddr("ss-out", "c5d1f0", net::Addr::Udp(ip::make_address("127.0.0.1"), 5001)));
  EXPECT_FALSE(a == net::Addr::Text("ss-out", "c5d1f0"));
  // An ordinary address carries no raw one, so asking for it gives an invalid address, not the
  // address itself.
  EXPECT_FALSE(raw.RawAddr().IsValid());
}

}  // namespace
}  // namespace ostrel
