/*
 * Default behaviour that connections share: buffer reads and writes built on Read and Write, exact
 * reads, combined deadlines, and walks along the Upstream chain to unwrap a connection or find its
 * executor.
 */
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

NetObject* UnwrapReader(NetObject* o) {
  while (o && o->ReaderReplaceable() && o->Upstream()) o = o->Upstream();
  return o;
}

NetObject* UnwrapWriter(NetObject* o) {
  while (o && o->WriterReplaceable() && o->Upstream()) o = o->Upstream();
  return o;
}

Task<Error> Conn::ReadBuffer(buf::Buffer& b) {
  IoResult r = co_await Read(b.FreeBytes());
  b.Extend(r.value());
  co_return r.err();
}

Task<Error> Conn::WriteBuffer(buf::Buffer b) {
  const std::size_t n = b.Len();
  IoResult r = co_await Write(b.Bytes());
  if (!r.err() && r.value() < n) co_return errors::ShortWrite();
  co_return r.err();
}

Task<Error> ReadExact(Conn& c, std::span<std::byte> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    IoResult r = co_await c.Read(p.subspan(got));
    got += r.value();
    // Bytes are counted before the error is looked at, so one that arrives with the last byte is
    // dropped. Wanting 4, EOF after 2 becomes UnexpectedEOF, and EOF at 0 stays EOF.
    if (r.err() && got < p.size()) co_return got > 0 && r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
  }
  co_return Error{};
}

Task<Error> ReadExact(Conn& c, std::span<std::uint8_t> p) { return ReadExact(c, std::as_writable_bytes(p)); }

Error Conn::SetDeadline(TimePoint t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

Executor Conn::GetExecutor() const {
  for (NetObject* o = Upstream(); o; o = o->Upstream())
    if (auto* c = dynamic_cast<Conn*>(o)) return c->GetExecutor();
  return rt::IoContext().get_executor();
}

Error PacketConn::SetDeadline(TimePoint t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

buf::Buffer ReadWaitOptions::NewBuffer(std::size_t size) const {
  std::size_t payload = mtu > 0 ? mtu : size;
  // With front 10, mtu 1500 and rear 20 this asks for 1530 bytes, whatever size says. The rear is
  // held back from reads until PostReturn.
  buf::Buffer b = buf::NewSize(frontHeadroom + payload + rearHeadroom);
  if (frontHeadroom) b.Resize(frontHeadroom, frontHeadroom);
  if (rearHeadroom) b.Reserve(rearHeadroom);
  return b;
}

void ReadWaitOptions::PostReturn(buf::Buffer& b) const {
  if (rearHeadroom) b.OverCap(rearHeadroom);
}

}  // namespace ostrel::net
