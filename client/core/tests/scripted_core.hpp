// A core on the client's pipe that answers each request with the reply the
// test sets, per method or for all, and holds the requests of one method
// until the test releases them.
#pragma once

#include <QtNetwork/QLocalSocket>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/common/record.hpp"
#include "client/core/ipc_transport.hpp"
#include "pipe/actions.hpp"

namespace talvane::core::test {

class ScriptedCore {
 public:
  explicit ScriptedCore(const std::string& path) {
    QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { Read(); });
    socket_.connectToServer(QString::fromStdString(path));
  }
  // The reply to every method without one of its own.
  void Answer(Json data, int code = 0) {
    data_ = std::move(data);
    code_ = code;
  }
  void AnswerTo(const std::string& method, Json data, int code = 0) { byMethod_[method] = {std::move(data), code}; }
  // Requests of method wait for Release, which answers them.
  void Hold(const std::string& method) { held_ = method; }
  void Release() {
    held_.clear();
    std::vector<Json> waiting = std::move(waiting_);
    waiting_.clear();
    for (const Json& r : waiting) Reply(r);
  }
  const std::vector<std::string>& Requests() const { return requests_; }
  size_t Count(const std::string& method) const {
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const std::string& r) { return Json::parse(r)["method"] == method; });
  }
  // The request's bytes with its id and secret in their places: what they
  // must be.
  std::string Want(const std::string& method, const std::string& data) const {
    const Json last = Json::parse(requests_.back());
    return R"({"method":")" + method + R"(","data":)" + data + R"(,"id":")" + last["id"].get<std::string>() +
           R"(","auth":")" + last["auth"].get<std::string>() + R"("})";
  }

 private:
  void Read() {
    buffer_ += socket_.readAll();
    while (buffer_.size() >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(buffer_.constData());
      const uint32_t n = h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24;
      if (static_cast<uint64_t>(buffer_.size()) < 4 + uint64_t{n}) return;
      const std::string payload = buffer_.mid(4, n).toStdString();
      buffer_.remove(0, 4 + n);
      requests_.push_back(payload);
      Json request = Json::parse(payload);
      if (!held_.empty() && request["method"] == held_) waiting_.push_back(std::move(request));
      else Reply(request);
    }
  }
  void Reply(const Json& request) {
    const std::string method = request["method"].get<std::string>();
    auto own = byMethod_.find(method);
    const std::string reply = pipe::EncodeReply(request["id"].get<std::string>(), method,
                                                own == byMethod_.end() ? data_ : own->second.first,
                                                own == byMethod_.end() ? code_ : own->second.second);
    socket_.write(EncodeFrame(QByteArray::fromStdString(reply)));
  }

  QLocalSocket socket_;
  QByteArray buffer_;
  std::vector<std::string> requests_;
  Json data_;
  int code_ = 0;
  std::map<std::string, std::pair<Json, int>> byMethod_;
  std::string held_;
  std::vector<Json> waiting_;
};

}  // namespace talvane::core::test
