/*
 * Streams an HTTP response body into a temporary file and renames it over the target once
 * complete. DownloadToPath runs the coroutine Download on its own loop, and Download leaves the
 * transfer to Fetch. Fetch opens and closes the file, Download renames or removes it, and errors
 * travel back as values.
 */
#include "core/kernel/component/geodata/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/http/http.hpp"

namespace ostrel::geodata {

namespace {

Error SysError(int e) { return Error::FromCode(boost::system::error_code(e, boost::system::system_category())); }

Task<Error> Fetch(std::string url, std::string tmp) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(90));
  std::vector<http::Option> options = {http::WithBodyLimit(kGeoSizeLimit)};
  auto res = co_await http::HttpRequest(ctx, url, "GET", nullptr, std::nullopt, options);
  if (res.err()) {
    cancel();
    co_return res.err();
  }
  http::ResponsePtr resp = res.value();
  // An oversized declared length is refused before the file is opened. The comparison is strict,
  // so exactly 134217728 bytes still pass.
  if (resp->ContentLength > kGeoSizeLimit) {
    resp->Close();
    cancel();
    co_return Errorf("%w: %d bytes declared, more than %d", http::ErrBodyTooLarge(), resp->ContentLength, kGeoSizeLimit);
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved first because Close and cancel may overwrite it.
    const int e = errno;
    resp->Close();
    cancel();
    co_return Errorf("open %s: %w", tmp, SysError(e));
  }
  Error result;
  std::array<std::byte, 32 * 1024> buf;
  for (;;) {
    IoResult r = co_await resp->Read(buf);
    std::size_t off = 0;
    // write may take fewer bytes than asked: 20000 of 32768 leaves 12768 to write from offset
    // 20000. The bytes of a read are written before its error is examined, so data arriving
    // together with the end is kept.
    while (off < r.value() && !result) {
      const ssize_t w = ::write(fd, buf.data() + off, r.value() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = Errorf("write %s: %w", tmp, SysError(errno));
      } else {
        off += static_cast<std::size_t>(w);
      }
    }
    if (result) break;
    if (r.err()) {
      if (!r.err().Is(errors::EOF_())) result = r.err();
      break;
    }
  }
  // close can report a delayed write failure, so it counts too, but an earlier error is kept.
  if (::close(fd) != 0 && !result) result = Errorf("close %s: %w", tmp, SysError(errno));
  resp->Close();
  cancel();
  co_return result;
}

}  // namespace

Task<Error> Download(std::string url, std::string path) {
  // The same directory keeps the rename within one file system.
  const std::string tmp = path + ".download";
  Error err = co_await Fetch(std::move(url), tmp);
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = Errorf("rename %s: %w", tmp, SysError(errno));
  if (err) std::remove(tmp.c_str());
  co_return err;
}

Error DownloadToPath(const std::string& url, const std::string& path) {
  // A private loop, so that the wait never blocks a thread of the kernel's
  // own loops that the request might need.
  asio::io_context ioc;
  Error err;
  // Capturing err by reference works because run() below returns only after this handler has
  // finished.
  asio::co_spawn(ioc, Download(url, path), [&err](std::exception_ptr raised, Error result) {
    if (!raised) {
      err = std::move(result);
      return;
    }
    try {
      std::rethrow_exception(raised);
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    } catch (...) {
      err = Error::New("download failed");
    }
  });
  ioc.run();
  return err;
}

}  // namespace ostrel::geodata
