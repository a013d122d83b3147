/*
 * Wraps connections so that an owner hears of the first close or the first write. The close
 * wrappers run their function before closing the inner connection. The write wrapper awaits the
 * inner write, hands its error to Report and returns the result unchanged.
 */
#include "core/kernel/common/callback/callback.hpp"

namespace ostrel::callback {

void CloseCallbackConn::Close() {
  // The exchange lets one of several racing callers see false, so closeFunc_ runs at most once.
  if (!closed_.exchange(true, std::memory_order_acq_rel) && closeFunc_) closeFunc_();
  conn_->Close();
}

void CloseCallbackPacketConn::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel) && closeFunc_) closeFunc_();
  conn_->Close();
}

void FirstWriteCallBackConn::Report(const Error& err) {
  if (written_) return;
  // Set before the call, so a callback that looks at the connection already sees it as written.
  written_ = true;
  if (callback_) callback_(err);
}

Task<IoResult> FirstWriteCallBackConn::Write(std::span<const std::byte> p) {
  IoResult r = co_await conn_->Write(p);
  Report(r.err());
  co_return r;
}

Task<Error> FirstWriteCallBackConn::WriteBuffer(buf::Buffer b) {
  Error err = co_await conn_->WriteBuffer(std::move(b));
  Report(err);
  co_return err;
}

net::ConnPtr NewCloseCallbackConn(net::ConnPtr conn, std::function<void()> closeFunc) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(closeFunc));
}

net::PacketConnPtr NewCloseCallbackPacketConn(net::PacketConnPtr conn, std::function<void()> closeFunc) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), std::move(closeFunc));
}

net::ConnPtr NewFirstWriteCallBackConn(net::ConnPtr conn, std::function<void(Error)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(callback));
}

}  // namespace ostrel::callback
