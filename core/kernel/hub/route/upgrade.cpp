// Restart and upgrade, the web interface's refresh and its static files,
// and the debug routes.
#include <malloc.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/kernel/component/updater/core.hpp"
#include "core/kernel/component/updater/ui.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/log/log.hpp"

// Declared by hand because posix_spawn needs the environment passed in; giving it this one makes
// the new process inherit ours.
extern char** environ;

namespace fs = std::filesystem;

namespace ostrel::hub::route {
namespace {

// Asks the kernel's link to the running binary, so the answer depends on neither argv[0] nor the
// working directory. A failed read gives an empty path with the system's message.
errors::Result<std::string> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {std::string(), Error::New(ec.message())};
  return {p.string(), {}};
}

// Splits the kernel's record of this process's arguments, in which a NUL ends each one. Empty
// arguments are kept: a, NUL, NUL, b, NUL gives "a", "" and "b". An unreadable file gives an empty
// list, which restartExecutable then fills with the path.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void restartExecutable(std::string path) {
  executor::Shutdown();
  // The arguments carry the IPC secret: only the path is logged.
  log::Infoln("restarting: %s", path);
  std::vector<std::string> args = OwnArguments();
  if (args.empty()) args.push_back(path);
  args[0] = path;
  // These pointers lead into the buffers of args, so args must not change until posix_spawn has
  // returned. The null at the end is how the callee finds the length.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    log::Fatalln("restarting: %s", std::strerror(rc));
    return;
  }
  // _exit runs no exit handlers or static destructors, so console output has to be flushed before
  // it.
  log::FlushConsole(std::chrono::milliseconds(500));
  ::_exit(0);
}

// Sends {"status":"ok"} and restarts once it is out.
Task<void> ReplyOkThenRestart(Ctx& c, std::string path) {
  {
    const Json reply = Json{{"status", "ok"}};
    co_await ReplyJSON(c, 200, reply);
  }
  // After a successful spawn restartExecutable ends the process without returning, so it gets its
  // own thread and the coroutine can finish.
  std::thread(restartExecutable, std::move(path)).detach();
}

const char* ContentType(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".map", "application/json"},          {".webmanifest", "application/manifest+json"},
  };
  // Lower case lets "LOGO.PNG" match ".png". The cast is needed because tolower is undefined for
  // negative char values. Only the last extension counts, so "a.tar.gz" looks up ".gz" and falls
  // through to the binary default.
  std::string ext = p.extension().string();
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

// Quotes are escaped too, because serveUI also puts the result inside a double-quoted href.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

Task<void> restart(Ctx& c) {
  auto [path, err] = ExecutablePath();
  if (err) {
    co_await ReplyError(c, 500, Sprintf("getting path: %s", err.Text()));
    co_return;
  }
  co_await ReplyOkThenRestart(c, path);
}

Task<void> upgradeCore(Ctx& c) {
  log::Infoln("start update");
  // Read before the update: once a running binary is unlinked, Linux marks the link's target as
  // deleted, and the restart would be given that altered name.
  auto [path, err] = ExecutablePath();
  if (err) {
    co_await ReplyError(c, 500, Sprintf("getting path: %s", err.Text()));
    co_return;
  }
  std::string channel = c.req.Query("channel");
  bool force = c.req.Query("force") == "true";
  // The job owns copies of all it needs. Only the exact text "true" sets force; "1" or "TRUE"
  // leave it off.
  auto work = Work<Error>([path = path, channel, force] {
    return updater::DefaultCoreUpdater().Update(path, channel, force);
  });
  Error e = co_await OnPool<Error>(work);
  if (e) {
    log::Warnln("%s", e.Text());
    co_await ReplyError(c, 500, e.Text());
    co_return;
  }
  // Reached only after a successful update; a failed one answers 500 and leaves this process
  // running.
  co_await ReplyOkThenRestart(c, path);
}

Task<void> updateUI(Ctx& c) {
  auto u = updater::DefaultUIUpdater();
  if (!u) u = std::make_shared<updater::UIUpdater>("", "", "");
  // Holding the shared pointer keeps this updater alive through the download even if the default
  // one is replaced meanwhile.
  auto work = Work<Error>([u] { return u->DownloadUI(); });
  Error e = co_await OnPool<Error>(work);
  if (e) {
    log::Warnln("%s", e.Text());
    co_await ReplyError(c, 500, e.Text());
    co_return;
  }
  {
    const Json reply = Json{{"status", "ok"}};
    co_await ReplyJSON(c, 200, reply);
  }
}

Task<void> serveUI(Ctx& c) {
  std::string rel;
  // Drops the first three characters, as from "/ui/app.js" to "/app.js". The path must have at
  // least three, since substr throws beyond the end.
  if (!h::Unescape(std::string_view(c.req.path).substr(3), rel, false)) {
    co_await ReplyPlain(c, 400, "400 Bad Request\n");
    co_return;
  }
  std::error_code ec;
  fs::path root = fs::weakly_canonical(UIPath(), ec);
  // The lexical check refuses "..", the canonical one a link out of the
  // folder.
  fs::path wanted = (root / fs::path(rel).relative_path()).lexically_normal();
  // The weak form accepts a path whose tail does not exist, so a missing file gets as far as the
  // 404 below.
  fs::path canonical = fs::weakly_canonical(wanted, ec);
  // Compares whole path components. With root /srv/ui, /srv/ui/a.js becomes "a.js" and passes,
  // while /srv/uix becomes "../uix" and is refused, though a plain prefix test would accept it.
  // The root itself becomes "." and passes.
  auto inside = [&root](const fs::path& p) {
    auto r = p.lexically_relative(root);
    if (r.empty()) return false;
    for (const auto& part : r)
      if (part == "..") return false;
    return true;
  };
  // A NUL would cut the name short at the system call, so the file opened would not be the one
  // checked.
  if (ec || !inside(wanted) || !inside(canonical) || rel.find('\0') != std::string::npos) {
    co_await ReplyPlain(c, 403, "403 Forbidden\n");
    co_return;
  }
  fs::path file = canonical;
  if (fs::is_directory(file, ec)) {
    // Without the final slash a browser resolves the page's relative links against the parent
    // folder.
    if (!c.req.path.ends_with("/")) {
      c.w.Headers().Set("Location", c.req.path + "/");
      co_await c.w.Reply(301, "");
      co_return;
    }
    if (fs::is_regular_file(file / "index.html", ec)) {
      file = file / "index.html";
    } else {
      std::string list = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      // With the error code given, a folder that cannot be opened yields an empty listing instead
      // of an exception.
      for (const auto& e : fs::directory_iterator(file, ec)) {
        std::string name = e.path().filename().string() + (e.is_directory() ? "/" : "");
        list += "<a href=\"" + HtmlEscape(name) + "\">" + HtmlEscape(name) + "</a>\n";
      }
      list += "</pre>\n";
      c.w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      co_await c.w.Reply(200, list);
      co_return;
    }
  }
  if (!fs::is_regular_file(file, ec)) {
    co_await ReplyPlain(c, 404, "404 page not found\n");
    co_return;
  }
  auto work = Work<std::string>([file] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  });
  // The body stays in the coroutine's frame, so the view passed to Reply is valid until the reply
  // is done.
  std::string body = co_await OnPool<std::string>(work);
  c.w.Headers().Set("Content-Type", ContentType(file));
  co_await c.w.Reply(200, c.req.Method() == "HEAD" ? std::string_view{} : std::string_view(body));
}

Task<void> debugGC(Ctx& c) {
  ::malloc_trim(0);
  co_await c.w.Reply(200, "");
}

}  // namespace ostrel::hub::route
