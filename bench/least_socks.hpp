// The least SOCKS5 proxy there is, to show how far any proxy can go on the
// machine for new connections: one edge-triggered epoll loop per thread on
// its own SO_REUSEPORT listener, the no-auth greeting, an IPv4 CONNECT with
// a non-blocking connect, then recv() and send() both ways until each side
// ends, each end passed on as a half-close. No rules, statistics, events or
// timers; nothing is allocated but the connection.
//
// Other address types get reply 8 (address type not supported), other
// commands reply 7; an origin that cannot be reached closes the client's
// connection. Bytes a client sends with its request go to the origin first.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace leastsocks {

class Proxy {
 public:
  // Serves 127.0.0.1:port with `loops` threads until destroyed. Ok() tells
  // whether every listener is bound.
  Proxy(std::uint16_t port, int loops) {
    for (int i = 0; i < loops; ++i) {
      auto l = std::make_unique<Loop>();
      if (!l->Open(port)) return;
      loops_.push_back(std::move(l));
    }
    for (auto& l : loops_) threads_.emplace_back([p = l.get()] { p->Run(); });
    ok_ = true;
  }
  ~Proxy() {
    for (auto& l : loops_) l->Stop();
    for (auto& t : threads_) t.join();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  bool Ok() const { return ok_; }

 private:
  static constexpr std::size_t kBuf = 16 * 1024;

  struct Conn;
  struct Side {
    Conn* conn;
    int fd = -1;
    bool readable = false, writable = false;
    bool hup = false;  // its end was reported: a short read may not have reached it
  };
  // Bytes on their way one way; before the reply, up holds the handshake.
  struct Way {
    char buf[kBuf];
    std::size_t off = 0, len = 0;
    bool eof = false, shut = false;
  };
  enum class State { Greeting, Request, Connecting, Relay };
  struct Conn {
    State state = State::Greeting;
    Side client{this}, origin{this};
    Way up, down;
    bool dead = false;
    Conn *prev = nullptr, *next = nullptr;
  };

  class Loop {
   public:
    bool Open(std::uint16_t port) {
      ep_ = ::epoll_create1(EPOLL_CLOEXEC);
      stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (ep_ < 0 || stop_ < 0 || lfd_ < 0) return false;
      const int one = 1;
      ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1024) != 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &lfd_;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev);
      ev.data.ptr = &stop_;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev);
      return true;
    }
    ~Loop() {
      while (live_) Free(live_);
      for (int fd : {lfd_, stop_, ep_})
        if (fd >= 0) ::close(fd);
    }
    void Stop() {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }

    void Run() {
      epoll_event evs[256];
      std::vector<Conn*> ended;
      for (;;) {
        const int n = ::epoll_wait(ep_, evs, 256, -1);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
          void* p = evs[i].data.ptr;
          if (p == &stop_) return;
          if (p == &lfd_) {
            AcceptAll();
            continue;
          }
          Side* s = static_cast<Side*>(p);
          Conn* c = s->conn;
          if (c->dead) continue;
          const std::uint32_t e = evs[i].events;
          if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->readable = true;
          if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hup = true;
          if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s->writable = true;
          if (!Drive(*c)) {
            // Later events of this batch may still name it.
            c->dead = true;
            ended.push_back(c);
          }
        }
        for (Conn* c : ended) Free(c);
        ended.clear();
      }
    }

   private:
    void AcceptAll() {
      for (;;) {
        const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Conn* c = new Conn;
        c->client.fd = fd;
        c->next = live_;
        if (live_) live_->prev = c;
        live_ = c;
        Watch(c->client);
      }
    }
    void Watch(Side& s) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = &s;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
    }
    void Free(Conn* c) {
      if (c->prev) c->prev->next = c->next;
      else live_ = c->next;
      if (c->next) c->next->prev = c->prev;
      for (int fd : {c->client.fd, c->origin.fd})
        if (fd >= 0) ::close(fd);
      delete c;
    }

    // Whole small replies into a fresh socket's empty buffer.
    static bool Reply(Side& s, const void* b, std::size_t n) {
      return ::send(s.fd, b, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    static bool Refuse(Side& s, unsigned char code) {
      const unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
      Reply(s, r, sizeof r);
      return false;
    }
    static void Consume(Way& w, std::size_t n) {
      std::memmove(w.buf, w.buf + n, w.len - n);
      w.len -= n;
    }

    // Reads what the client has sent of its handshake; false when it ended
    // or broke off.
    static bool ReadHandshake(Conn& c) {
      while (c.client.readable && c.up.len < kBuf) {
        const ssize_t n = ::recv(c.client.fd, c.up.buf + c.up.len, kBuf - c.up.len, 0);
        if (n > 0) {
          c.up.len += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c.client.readable = false;
          return true;
        }
        return false;
      }
      return c.up.len < kBuf;
    }

    bool Drive(Conn& c) {
      if (c.state == State::Greeting || c.state == State::Request) {
        if (!ReadHandshake(c)) return false;
        if (c.state == State::Greeting) {
          if (c.up.len < 2) return true;
          if (c.up.buf[0] != 5) return false;
          const std::size_t need = 2 + static_cast<unsigned char>(c.up.buf[1]);
          if (c.up.len < need) return true;
          Consume(c.up, need);
          const unsigned char ok[2] = {5, 0};
          if (!Reply(c.client, ok, sizeof ok)) return false;
          c.state = State::Request;
        }
        if (c.up.len < 4) return true;
        if (c.up.buf[0] != 5) return false;
        if (c.up.buf[1] != 1) return Refuse(c.client, 7);
        if (c.up.buf[3] != 1) return Refuse(c.client, 8);
        if (c.up.len < 10) return true;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, c.up.buf + 4, 4);
        std::memcpy(&a.sin_port, c.up.buf + 8, 2);
        Consume(c.up, 10);  // what is left came early, for the origin
        c.origin.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.origin.fd < 0) return false;
        if (::connect(c.origin.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
          return false;
        Watch(c.origin);
        c.state = State::Connecting;
        return true;
      }
      if (c.state == State::Connecting) {
        if (!c.origin.writable) return true;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(c.origin.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        const unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        if (!Reply(c.client, ok, sizeof ok)) return false;
        c.state = State::Relay;
      }
      if (!Pump(c.up, c.client, c.origin) || !Pump(c.down, c.origin, c.client)) return false;
      // Both ways ended and were passed on.
      return !(c.up.shut && c.down.shut);
    }

    // Moves what src has to dst until one of them would block; false on an
    // error.
    static bool Pump(Way& w, Side& src, Side& dst) {
      for (;;) {
        if (w.off < w.len) {
          if (!dst.writable) return true;
          const ssize_t n = ::send(dst.fd, w.buf + w.off, w.len - w.off, MSG_NOSIGNAL);
          if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            dst.writable = false;
            return true;
          }
          w.off += static_cast<std::size_t>(n);
          // A short send filled the buffer: the room freed later is a new
          // edge.
          if (w.off < w.len) {
            dst.writable = false;
            return true;
          }
          w.off = w.len = 0;
        }
        if (w.eof) {
          if (!w.shut) {
            ::shutdown(dst.fd, SHUT_WR);
            w.shut = true;
          }
          return true;
        }
        if (!src.readable) return true;
        const ssize_t n = ::recv(src.fd, w.buf, kBuf, 0);
        if (n > 0) {
          w.len = static_cast<std::size_t>(n);
          // A short read emptied the socket: what comes later is a new
          // edge. An end reported with the bytes is still to be read.
          if (w.len < kBuf && !src.hup) src.readable = false;
        } else if (n == 0) {
          w.eof = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          src.readable = false;
          return true;
        } else {
          return false;
        }
      }
    }

    int ep_ = -1, lfd_ = -1, stop_ = -1;
    Conn* live_ = nullptr;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

}  // namespace leastsocks
