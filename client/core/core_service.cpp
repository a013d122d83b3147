/*
 * Runs the core as a helper-started or child process and exchanges requests and replies with it
 * over a local pipe. A start makes a new secret, launches the core with it and waits for it to
 * connect. Each request then carries that secret and an id, under which its caller waits in
 * waiting_ until a reply, a lost connection, a shutdown or its time bound ends the wait. Messages
 * with an empty id are events and go to the event hub instead. Init must have succeeded before
 * Start, and code resuming after a wait first checks that the service still exists.
 */
#include "client/core/core_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTimer>

#include "client/core/console_line.hpp"
#include "client/core/core_event.hpp"
#include "client/core/reply_split.hpp"
#include "client/models/common_print.hpp"
#include "pipe/actions.hpp"

namespace talvane::core {

namespace {

// The variable the core reads its secret from; argv is visible to every user.
constexpr const char* kIpcAuthEnv = "TALVANE_IPC_AUTH";

// The padding is kept, so the 32 bytes of a secret become 44 characters, the last one "=".
std::string Base64UrlPadded(const unsigned char* data, size_t n) {
  QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n));
  return raw.toBase64(QByteArray::Base64UrlEncoding).toStdString();
}

// What the log shows of a request's data: the secret never.
std::string LoggedData(ActionMethod method, const Json& data) {
  // The init request carries its data as a JSON text, so it must be parsed before the one field
  // can be masked. Text that cannot be parsed is masked whole, since it may still hold the secret.
  if (method == ActionMethod::kInitVorta && data.is_string()) {
    try {
      Json j = Json::parse(data.get<std::string>());
      if (j.is_object() && j.contains("ipc-auth")) j["ipc-auth"] = "****";
      return j.dump();
    } catch (...) {
      return "****";
    }
  }
  return data.is_string() ? data.get<std::string>() : data.dump();
}

// The questions the client asks again every second or two while the proxy
// runs or a page shows (traffic, memory, connections): debug lines only.
bool IsPolling(ActionMethod method) {
  switch (method) {
    case ActionMethod::kGetTraffic:
    case ActionMethod::kGetTotalTraffic:
    case ActionMethod::kGetConnections:
    case ActionMethod::kGetMemory:
    case ActionMethod::kGetRunTime: return true;
    default: return false;
  }
}

std::string LocalTimeMicros() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString();
}

}  // namespace

const std::string& CoreIpcAuth::Rotate() {
  std::random_device rd;
  unsigned char bytes[32];
  for (auto& b : bytes) b = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(rd));
  secret_ = Base64UrlPadded(bytes, sizeof bytes);
  return secret_;
}

// Throws rather than returning an empty secret, so no request goes out between Clear and the next
// Rotate. The reference is to the member itself: callers that wait afterwards need a copy.
const std::string& CoreIpcAuth::SessionAuth() const {
  if (secret_.empty()) throw std::logic_error("Core IPC auth not initialized");
  return secret_;
}

void CoreIpcAuth::Clear() { secret_.clear(); }

// The form is method, "#", microseconds since the epoch and eight random letters. The letters keep
// apart two requests of one method made in the same microsecond.
std::string MakeRequestId(std::string_view method) {
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 25);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string id(method);
  id += "#" + std::to_string(micros);
  for (int i = 0; i < 8; ++i) id += static_cast<char>('a' + letter(gen));
  return id;
}

CoreService::CoreService(CoreServiceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  transport_ = new IpcTransport(options_.pipePath, this);
  connect(transport_, &IpcTransport::connected, this, [this] {
    Print("IPC Connected");
    connected_.Open();
  });
  connect(transport_, &IpcTransport::disconnected, this, &CoreService::OnDisconnected);
  connect(transport_, &IpcTransport::message, this, &CoreService::OnMessage);
  connect(transport_, &IpcTransport::oversized, this, &CoreService::OnOversized);
  connect(transport_, &IpcTransport::error, this,
          [](const QString& text) { Print("IPC error: " + text.toStdString(), LogLevel::kError); });
}

CoreService::~CoreService() {
  KillChild();
  // Waiting requests and stops end now instead of at their bounds; each
  // sees the service gone when it resumes.
  if (QCoreApplication::instance() == nullptr) return;
  FailWaitingCalls();
  shutdownDone_.Complete(false);
}

// Listens once; later calls return true at once. A failed attempt leaves serverReady_ false, so it
// can be tried again, and Start refuses until it is set.
bool CoreService::Init() {
  if (serverReady_) return true;
  std::string error;
  if (!transport_->Listen(error)) {
    Print("Failed to start IPC server: " + error, LogLevel::kError);
    return false;
  }
  serverReady_ = true;
  Print("IPC Ready");
  return true;
}

QCoro::Task<bool> CoreService::WaitConnected(milliseconds bound) {
  if (connected_.IsOpen()) co_return true;
  auto got = co_await connected_.Wait(bound);
  co_return got.has_value();
}

void CoreService::OnDisconnected() {
  Print("IPC Disconnected");
  // A child that died has its last output still in the pipe: read now, so
  // that the crash's listeners find its last words.
  if (child_ != nullptr && child_->state() != QProcess::NotRunning) child_->waitForFinished(100);
  connected_.Close();
  // Nothing sent to the core that went away can be answered any more.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // Unsent entries stay: their calls are still looping in Call and go out on the next
    // connection.
    if (it->second.sent) {
      it->second.reply.Complete(std::nullopt);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  coreEventManager().SendEvent(CoreEvent{CoreEventType::kCrash, kCoreDone});
  // Ends a Shutdown that is waiting for the peer to go.
  shutdownDone_.Complete(true);
}

namespace {

// A listing of the proxies with its data kept as the text it came in, which
// the caller reads on a worker: the listing of a large profile is tens of
// megabytes. None for any other message, and for a listing sent as a text.
std::optional<Json> ListingWithDataAsText(const QByteArray& payload) {
  const std::string_view name = EnumText(ActionMethod::kGetProxies);
  static const QByteArray kMethod = "\"" + QByteArray(name.data(), static_cast<qsizetype>(name.size())) + "\"";
  // A cheap search that spares other messages the split. The quoted name might also occur inside
  // some other reply's data, so the envelope's own method is compared again below.
  if (!payload.contains(kMethod)) return std::nullopt;
  std::optional<SplitReply> split =
      SplitMember(std::string_view(payload.constData(), static_cast<size_t>(payload.size())), "data");
  // Data that is itself a JSON string would keep its quotes and escapes if taken as raw text, so
  // it goes through the ordinary parse.
  if (!split || split->value.starts_with('"')) return std::nullopt;
  Json envelope = Json::parse(split->envelope, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return std::nullopt;
  const auto method = envelope.find("method");
  if (method == envelope.end() || !method->is_string() || method->get_ref<const std::string&>() != name)
    return std::nullopt;
  envelope["data"] = std::string(split->value);
  return envelope;
}

}  // namespace

// Both paths end in HandleResult, whose exceptions are caught here: a bad message costs one log
// line and the connection carries on. The first parse reports failure as a discarded value, while
// the second one throws.
void CoreService::OnMessage(const QByteArray& payload) {
  if (std::optional<Json> listing = ListingWithDataAsText(payload)) {
    try {
      HandleResult(std::move(*listing));
    } catch (const std::exception& e) {
      Print(std::string("Failed to parse transport data: ") + e.what(), LogLevel::kError);
    }
    return;
  }
  Json message;
  try {
    // Straight from the bytes: a profile's reply is large, and JSON allows
    // the white space around it.
    message = Json::parse(payload.constBegin(), payload.constEnd(), nullptr, false);
    if (message.is_discarded()) {
      // Bytes that are not UTF-8 read as replacement characters.
      std::string text = QString::fromUtf8(payload).trimmed().toStdString();
      message = Json::parse(text);
    }
  } catch (const std::exception& e) {
    Print(std::string("Failed to parse transport data: ") + e.what(), LogLevel::kError);
    return;
  }
  try {
    HandleResult(std::move(message));
  } catch (const std::exception& e) {
    Print(std::string("Failed to parse transport data: ") + e.what(), LogLevel::kError);
  }
}

// A reply too long to be delivered still answers its caller, with a failed result holding the
// reason, so the caller need not wait out its bound. Only the start of the message is at hand,
// hence the id is read from that; without one, logging is all that can be done.
void CoreService::OnOversized(quint64 bytes, const QByteArray& head) {
  const std::optional<std::string> id =
      LeadingReplyId(std::string_view(head.constData(), static_cast<size_t>(head.size())));
  const std::string reason = pipe::OversizedReplyText(bytes);
  Print("Core reply " + (id && !id->empty() ? *id : std::string("(an event)")) + " error: " + reason,
        LogLevel::kError);
  if (!id || id->empty()) return;
  auto w = waiting_.find(*id);
  if (w == waiting_.end()) return;
  w->second.reply.Complete(CoreReply{false, Json(reason)});
  waiting_.erase(w);
}

// Checks the envelope, then routes by id: absent or null ends after any error is logged, empty
// means an event whose record is in data, and any other text looks up a waiting request. The code
// is read before data is moved out, and a failing code is logged even when nobody waits for that
// id any more.
void CoreService::HandleResult(Json message) {
  if (!message.is_object()) throw ReadError("a reply is an object");
  auto mit = message.find("method");
  if (mit == message.end() || !mit->is_string()) throw ReadError("a reply names its method");
  const std::string method = mit->get<std::string>();
  if (!EnumFromText<ActionMethod>(method)) throw ReadError("unknown method " + method);
  auto code = ResultTypeFromCode(message.contains("code") ? message["code"] : Json());
  if (!code) throw ReadError("unknown result code");
  Json data = message.contains("data") ? std::move(message["data"]) : Json();
  auto iit = message.find("id");
  if (iit != message.end() && !iit->is_null() && !iit->is_string()) throw ReadError("a reply id is a text");
  const bool ok = *code == ResultType::kSuccess;
  if (!ok) {
    Print("Core " + method + " error: " + (data.is_string() ? data.get<std::string>() : data.dump()),
          LogLevel::kError);
  }
  if (iit == message.end() || iit->is_null()) return;
  const std::string id = iit->get<std::string>();
  if (id.empty()) {
    coreEventManager().SendEvent(FromJson<CoreEvent>(data));
    return;
  }
  auto w = waiting_.find(id);
  // No entry means the request has already ended, by its time bound or a shutdown for instance.
  if (w == waiting_.end()) return;
  w->second.reply.Complete(CoreReply{ok, std::move(data)});
  waiting_.erase(w);
}

// Folds an error reply and no reply into the same empty result. Callers that need the core's error
// text must use Call.
QCoro::Task<std::optional<Json>> CoreService::Invoke(ActionMethod method, Json data,
                                                     std::optional<milliseconds> timeout) {
  std::optional<CoreReply> reply = co_await Call(method, std::move(data), timeout);
  if (!reply || !reply->ok) co_return std::nullopt;
  co_return std::move(reply->data);
}

// Waits for a connection, registers the request, sends it and waits for the reply. The timeout
// covers only the time after sending; the waits for a connection come on top. An empty result
// means no answer came, while an error from the core comes back as a reply with ok false.
QCoro::Task<std::optional<CoreReply>> CoreService::Call(ActionMethod method, Json data,
                                                        std::optional<milliseconds> timeout) {
  const std::string name(EnumText(method));
  QPointer<CoreService> guard(this);
  if (!connected_.IsOpen()) {
    auto ok = co_await connected_.Wait(kPreWait);
    if (!guard) co_return std::nullopt;
    if (!ok) {
      Print("Invoke pre " + name + " timeout after " + std::to_string(kPreWait.count()) + " ms", LogLevel::kError);
      co_return std::nullopt;
    }
  }
  Print("Invoke " + name + " " + LocalTimeMicros() + " " + LoggedData(method, data),
        IsPolling(method) ? LogLevel::kDebug : LogLevel::kInfo);
  const std::string id = MakeRequestId(name);
  // Throws when there is no secret. Reading it before the entry is registered means such a failure
  // leaves nothing behind in waiting_.
  const std::string auth = auth_.SessionAuth();
  Waiting entry;
  // The map gets a copy of the entry, and both copies share one completion: whoever completes the
  // map's copy wakes this coroutine, which may go on using its own after the map's is erased.
  waiting_.emplace(id, entry);
  // A request that lost its connection after the pre-wait waits for the
  // next one, unless a shutdown gave up on it meanwhile.
  while (!connected_.IsOpen()) {
    if (entry.reply.IsCompleted()) co_return std::nullopt;
    // Short slices, so that a shutdown completing the entry is noticed within about 200 ms though
    // no connection opens.
    co_await connected_.Wait(milliseconds(200));
    if (!guard) co_return std::nullopt;
  }
  if (entry.reply.IsCompleted()) co_return std::nullopt;
  // The entry is still in the map here, because whoever removes it completes it first and that was
  // just checked. From now on a disconnect ends the request, so the mark is set before the send.
  waiting_[id].sent = true;
  transport_->Send(QByteArray::fromStdString(pipe::EncodeRequest(name, std::move(data), id, auth)));
  const milliseconds bound = timeout.value_or(kDefaultTimeout);
  const milliseconds notice = options_.slowReplyNotice;
  // The bound is split to log a warning midway. With a bound of 12 s and a notice of 5 s it waits
  // 5 s, warns and waits 7 s more; with a bound of 6 s and a notice of 10 s there is one wait of 6
  // s and no warning.
  auto got = co_await entry.reply.Wait(std::min(bound, notice));
  if (!guard) co_return std::nullopt;
  if (!got && bound > notice) {
    Print("Core " + name + " (" + id + ") has no reply after " + std::to_string(notice.count()) +
              " ms; waiting up to " + std::to_string(bound.count()) + " ms",
          LogLevel::kWarning);
    got = co_await entry.reply.Wait(bound - notice);
    if (!guard) co_return std::nullopt;
  }
  if (!got) {
    // A late reply finds no entry and is dropped.
    if (auto it = waiting_.find(id); it != waiting_.end()) waiting_.erase(it);
    co_return std::nullopt;
  }
  // Here the outer value is present, but the inner one is empty when a disconnect or shutdown
  // ended the wait.
  co_return std::move(*got);
}

namespace {

constexpr size_t kTailLines = 40;

// A line that says why a program died, as Go's runtime and loggers write it.
bool SaysWhy(const std::string& line) {
  for (const char* mark : {"panic:", "fatal error:", "level=fatal", "level=panic", "FATAL"})
    if (line.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

// Prefers the first line that names a cause, because Go prints its stack trace after the panic
// line and the last line would say little. Without one it takes the last line, finished or not.
// "panic: x" with the ending "exit code 2" gives "panic: x (exit code 2)"; with no output the
// ending stands alone.
std::string CoreService::LastWords() const {
  std::vector<std::string> lines(stderrTail_.begin(), stderrTail_.end());
  if (!partialLine_.empty()) lines.push_back(partialLine_);
  std::string words;
  for (const auto& l : lines)
    if (SaysWhy(l)) {
      words = l;
      break;
    }
  if (words.empty() && !lines.empty()) words = lines.back();
  constexpr size_t kMost = 400;
  if (words.size() > kMost) words = words.substr(0, kMost) + "...";
  if (words.empty()) return ending_;
  return ending_.empty() ? words : words + " (" + ending_ + ")";
}

void CoreService::RelayLines(const std::string& lines) {
  std::string other;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    // Without a further newline end is npos, and the huge count makes substr take the rest of the
    // text.
    const std::string line = lines.substr(at, end - at);
    at = end == std::string::npos ? lines.size() : end + 1;
    if (std::optional<Log> record = ReadConsoleLine(line)) {
      if (consoleRecords_) CommonPrint::Instance().Relay(line, std::move(*record));
      else CommonPrint::Instance().Relay(line, std::nullopt);
    }
    else if (!line.empty()) other += line + "\n";
  }
  if (other.empty()) return;
  QString text = QString::fromUtf8(other.data(), static_cast<qsizetype>(other.size()));
  // Output that is not valid UTF-8 is dropped as a whole, including its readable lines.
  if (text.contains(QChar::ReplacementCharacter)) return;
  Print(text.toStdString(), LogLevel::kWarning);
}

// Launches the core directly and blocks until it has started, for at most 5 s. The earlier run's
// last words are cleared first, so that LastWords speaks of this run alone. Success means only
// that the process runs; connecting is awaited in Start.
bool CoreService::StartChild() {
  stderrTail_.clear();
  partialLine_.clear();
  ending_.clear();
  auto* p = new QProcess(this);
  p->setProgram(QString::fromStdString(options_.corePath));
  p->setArguments({QString::fromStdString(options_.pipePath)});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kIpcAuthEnv), QString::fromStdString(auth_.SessionAuth()));
  p->setProcessEnvironment(env);
  // Whole lines only: the core's own lines become the records they say,
  // the rest is passed on as one warning.
  auto pending = std::make_shared<std::array<std::string, 2>>();
  // Each channel has its own buffer, so half a line of one is never joined to the other's. From
  // "one\ntwo\nthr" the first two lines are relayed and "thr" stays until its newline or the end
  // of the process.
  auto relay = [this, p, pending](QProcess::ProcessChannel ch) {
    p->setReadChannel(ch);
    QByteArray chunk = p->readAll();
    if (chunk.isEmpty()) return;
    if (ch == QProcess::StandardError && p == child_) KeepTail(chunk);
    std::string& buffer = (*pending)[ch == QProcess::StandardError ? 1 : 0];
    buffer.append(chunk.constData(), static_cast<size_t>(chunk.size()));
    const size_t end = buffer.rfind('\n');
    if (end == std::string::npos) return;
    const std::string lines = buffer.substr(0, end + 1);
    buffer.erase(0, end + 1);
    RelayLines(lines);
  };
  connect(p, &QProcess::finished, this, [this, p, pending](int code, QProcess::ExitStatus status) {
    // What it wrote last without ending the line.
    for (std::string& rest : *pending)
      if (!rest.empty()) RelayLines(std::exchange(rest, std::string()) + "\n");
    // Only the current child may set the ending that LastWords reports.
    if (p != child_) return;
    // On a crash the code is the signal's number.
    ending_ = status == QProcess::CrashExit ? "stopped by signal " + std::to_string(code) + ": " + ::strsignal(code)
                                            : "exit code " + std::to_string(code);
  });
  connect(p, &QProcess::readyReadStandardOutput, p, [relay] { relay(QProcess::StandardOutput); });
  connect(p, &QProcess::readyReadStandardError, p, [relay] { relay(QProcess::StandardError); });
  p->start();
  // fork and exec take a few milliseconds; the outcome decides the path.
  if (!p->waitForStarted(5000)) {
    Print("Failed to start core process: " + p->errorString().toStdString(), LogLevel::kError);
    ending_ = p->errorString().toStdString();
    p->deleteLater();
    // Listeners hear of a failed start as they do of a crash. The ending is set before this, so
    // LastWords already has the system's error.
    coreEventManager().SendEvent(CoreEvent{CoreEventType::kCrash, kCoreDone});
    return false;
  }
  child_ = p;
  return true;
}

// Tries the helper first and falls back to a child process when it is not running or refuses. Once
// the helper has accepted, a core that fails to connect gives false, without a fallback.
QCoro::Task<bool> CoreService::Start() {
  if (!serverReady_) co_return false;
  QPointer<CoreService> guard(this);
  if (child_ != nullptr) {
    co_await Shutdown(false);
    if (!guard) co_return false;
  }
  // Must follow the shutdown, which clears the secret, and precede both ways of launching, which
  // hand it to the core.
  auth_.Rotate();
  if (options_.helper != nullptr) {
    bool running = co_await options_.helper->IsRunning();
    if (!guard) co_return false;
    if (running) {
      bool accepted = co_await options_.helper->StartCore(options_.corePath, options_.pipePath, options_.homeDir,
                                                          auth_.SessionAuth());
      if (!guard) co_return false;
      if (accepted) {
        bool ok = co_await WaitConnected(options_.connectBound);
        co_return ok;
      }
    }
  }
  if (!StartChild()) co_return false;
  // A child that ends before it connects ends the wait too.
  QProcess* child = child_;
  auto deadline = std::chrono::steady_clock::now() + options_.connectBound;
  while (!connected_.IsOpen()) {
    // Compared first because a shutdown during the wait sets child_ to null and releases the
    // process: the old pointer must then not be read.
    if (child_ != child || child->state() == QProcess::NotRunning) co_return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      Print("core did not connect in time", LogLevel::kError);
      co_return false;
    }
    co_await connected_.Wait(milliseconds(50));
    if (!guard) co_return false;
  }
  co_return true;
}

// Keeps the last 40 non-blank lines of error output for LastWords. It does its own line splitting,
// apart from the relay's buffers, so that the unfinished line can be reported too.
void CoreService::KeepTail(const QByteArray& chunk) {
  partialLine_ += chunk.toStdString();
  for (size_t nl; (nl = partialLine_.find('\n')) != std::string::npos;) {
    std::string line = QString::fromStdString(partialLine_.substr(0, nl)).trimmed().toStdString();
    partialLine_.erase(0, nl + 1);
    if (line.empty()) continue;
    stderrTail_.push_back(std::move(line));
    if (stderrTail_.size() > kTailLines) stderrTail_.pop_front();
  }
  constexpr size_t kLongestLine = 4096;
  // Bounds output that never ends its line: of 5000 bytes the first 904 go and the newest 4096
  // stay.
  if (partialLine_.size() > kLongestLine) partialLine_.erase(0, partialLine_.size() - kLongestLine);
}

void CoreService::KillChild() {
  if (child_ == nullptr) return;
  QProcess* p = child_;
  // Cleared before the kill, as waitForFinished can deliver the process's signals: handlers that
  // compare with child_ then no longer take it for the current one. The disconnect keeps this
  // deliberate end from setting ending_.
  child_ = nullptr;
  p->disconnect(this);
  p->kill();
  p->waitForFinished(2000);
  p->deleteLater();
}

void CoreService::FailWaitingCalls() {
  // Moved out first, so a caller that resumes and registers a new request does not change the map
  // being walked.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, w] : waiting) w.reply.Complete(std::nullopt);
}

// Stops the core, ends the waiting requests and closes the connection. With wait set and a peer
// present it also waits up to 5 s for the disconnect, returning false if none is reported;
// otherwise it returns true without waiting.
QCoro::Task<bool> CoreService::Shutdown(bool wait) {
  shutdownDone_ = Completer<bool>();
  // This call holds its own copy, since a second Shutdown would replace the member during the
  // waits below.
  Completer<bool> done = shutdownDone_;
  QPointer<CoreService> guard(this);
  if (options_.helper != nullptr) {
    co_await options_.helper->StopCore();
    if (!guard) co_return false;
  }
  // Read before the kill and the drop, after which the peer would be gone in any case.
  const bool hadPeer = transport_->IsConnected();
  KillChild();
  auth_.Clear();
  FailWaitingCalls();
  // A core that outlives the stop (its helper did not answer) loses its pipe.
  transport_->DropPeer();
  connected_.Close();
  if (!wait || !hadPeer) co_return true;
  auto r = co_await done.Wait(milliseconds(5000));
  co_return r.value_or(false);
}

void CoreService::ForceKill() {
  // The task runs up to its first wait and is not awaited, so this function stays synchronous and
  // does not learn whether the helper stopped the core.
  if (options_.helper != nullptr) [[maybe_unused]] auto t = options_.helper->StopCore();
  KillChild();
  transport_->DropPeer();
  connected_.Close();
  auth_.Clear();
  FailWaitingCalls();
  transport_->Close();
}

QCoro::Task<bool> CoreService::Destroy() {
  QPointer<CoreService> guard(this);
  co_await Shutdown(false);
  if (!guard) co_return false;
  transport_->Close();
  co_return true;
}

// Gives 0 when the helper started the core, because only a directly launched process is kept in
// child_.
int64_t CoreService::ChildPid() const { return child_ != nullptr ? child_->processId() : 0; }

}  // namespace talvane::core
