// A plain UDP sender on 127.0.0.1 that can hand the kernel one buffer to be
// cut into equal datagrams (GSO), as a GSO-capable peer sends.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

class GsoSender {
 public:
  GsoSender();
  ~GsoSender();
  GsoSender(const GsoSender&) = delete;
  GsoSender& operator=(const GsoSender&) = delete;
  std::uint16_t Port() const;
  // seg 0: one datagram; else datagrams of seg bytes, the last one shorter.
  bool Send(std::uint16_t port, const std::vector<std::uint8_t>& data, int seg);

 private:
  int fd_;
};

}  // namespace testsupport
