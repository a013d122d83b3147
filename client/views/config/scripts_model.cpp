/*
 * Lists, saves and deletes the stored scripts, puts one on the subscription profile and colours,
 * searches and replaces the editor's text. The database holder is made on first use, so scripts()
 * stays empty until a call such as open() has created it. The selection lives in the shared state
 * container and comes back as selectionChanged through a listener. A save writes the text first
 * and then stores the record, with pending_ carrying it while a missing name is asked for. Apply()
 * and Remove() hand over the changed profile, then start a delayed rebuild if that profile is the
 * current one.
 */
#include "client/views/config/scripts_model.hpp"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>
#include <QtGui/QSyntaxHighlighter>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtQml/QQmlEngine>

#include "client/common/app_path.hpp"
#include "client/common/file_ext.hpp"
#include "client/common/picker.hpp"
#include "client/database/holders.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/script_ext.hpp"
#include "client/panel/http_client.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/config/settings_model.hpp"
#include "client/views/home_model.hpp"

using namespace Qt::Literals::StringLiterals;

namespace talvane::views::config {
namespace {

using namespace std::chrono_literals;

// The quiet period before the subscription profile is applied again.
constexpr auto kApplyDebounce = 600ms;

// Ids cross to QML as strings. Text that is not a whole 64-bit number, the empty id of a new
// script included, gives nullopt.
std::optional<int64_t> ParseId(const QString& id) {
  bool ok = false;
  const qlonglong v = id.toLongLong(&ok);
  return ok ? std::optional<int64_t>(v) : std::nullopt;
}

// A light, Atom One Light-like colouring: keywords purple, strings green,
// numbers and keys brown, comments grey italic.
class CodeHighlighter : public QSyntaxHighlighter {
 public:
  // The order of rules_ is the precedence: highlightBlock applies them one after another, and a
  // later format replaces an earlier one on the same characters. A keyword inside a quoted string
  // thus ends up in the string colour.
  CodeHighlighter(QTextDocument* doc, const QStringList& languages) : QSyntaxHighlighter(doc) {
    auto format = [](const char* colour, bool italic = false) {
      QTextCharFormat f;
      f.setForeground(QColor(QString::fromLatin1(colour)));
      f.setFontItalic(italic);
      return f;
    };
    const QTextCharFormat keyword = format("#A626A4"), string = format("#50A14F"), number = format("#986801"),
                          comment = format("#A0A1A7", true), title = format("#E45649");
    rules_.push_back({QRegularExpression(u"\\b-?\\d+(\\.\\d+)?\\b"_s), number});
    if (languages.contains(u"javaScript"_s)) {
      rules_.push_back({QRegularExpression(
                            u"\\b(const|let|var|function|return|if|else|for|while|do|switch|case|break|continue|new|"
                            "delete|typeof|instanceof|in|of|try|catch|finally|throw|class|extends|this|null|"
                            "undefined|true|false|async|await|yield|default|import|export)\\b"_s),
                        keyword});
      rules_.push_back({QRegularExpression(u"\\b([A-Za-z_$][\\w$]*)(?=\\s*\\()"_s), title});
    }
    // The lookahead leaves the colon out of the match: in "- port: 80" the coloured part is "-
    // port".
    if (languages.contains(u"yaml"_s)) rules_.push_back({QRegularExpression(u"^\\s*-?\\s*[^\\s:#][^:#]*(?=:)"_s), title});
    if (languages.contains(u"json"_s)) rules_.push_back({QRegularExpression(u"\"[^\"]*\"(?=\\s*:)"_s), title});
    // An escaped character is consumed as a pair, so a \" inside a double-quoted string does not
    // end it.
    rules_.push_back({QRegularExpression(u"\"(\\\\.|[^\"\\\\])*\"|'(\\\\.|[^'\\\\])*'|`[^`]*`"_s), string});
    const bool hashComments = languages.contains(u"yaml"_s);
    const bool slashComments = languages.contains(u"javaScript"_s);
    // The # must open the line or follow white space, so the one in "a#b" starts no comment.
    if (hashComments) rules_.push_back({QRegularExpression(u"(^|\\s)#.*$"_s), comment});
    if (slashComments) rules_.push_back({QRegularExpression(u"//[^\\n]*$"_s), comment});
    blockComments_ = slashComments;
    comment_ = comment;
  }

 protected:
  // Qt calls this for one line at a time, so the patterns cannot see a comment that spans lines.
  // Block comments are therefore handled after them, with the block state carrying an open comment
  // into the next line.
  void highlightBlock(const QString& text) override {
    for (const auto& [re, f] : rules_) {
      auto it = re.globalMatch(text);
      while (it.hasNext()) {
        const auto m = it.next();
        setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), f);
      }
    }
    // State 1 means that the line ends inside an open block comment, 0 that it does not. Resetting
    // it first lets a line whose comment has been closed by an edit drop its old state.
    setCurrentBlockState(0);
    if (!blockComments_) return;
    // After a line in state 1 the comment goes on from column 0, with no opening mark to look for.
    qsizetype start = previousBlockState() == 1 ? 0 : text.indexOf(u"/*"_s);
    while (start >= 0) {
      const qsizetype end = text.indexOf(u"*/"_s, start);
      const qsizetype length = end < 0 ? text.size() - start : end - start + 2;
      if (end < 0) setCurrentBlockState(1);
      setFormat(static_cast<int>(start), static_cast<int>(length), comment_);
      start = text.indexOf(u"/*"_s, start + length);
    }
  }

 private:
  std::vector<std::pair<QRegularExpression, QTextCharFormat>> rules_;
  QTextCharFormat comment_;
  bool blockComments_ = false;
};

}  // namespace

// The first profile with the subscription id decides. A script id left on a profile with another
// overwrite type does not count as applied.
std::optional<int64_t> AppliedScriptId(const std::vector<Profile>& profiles) {
  for (const Profile& p : profiles) {
    if (p.id != kSubscriptionProfileId) continue;
    if (p.overwriteType == OverwriteType::kScript) return p.scriptId;
    return std::nullopt;
  }
  return std::nullopt;
}

// Positions and lengths count UTF-16 units, as QString does. Plain matches do not overlap, because
// the search goes on behind each hit: "aa" in "aaaa" is found at 0 and 2.
std::vector<std::pair<int, int>> FindMatches(const QString& text, const QString& needle, bool caseSensitive,
                                             bool regex) {
  std::vector<std::pair<int, int>> out;
  if (needle.isEmpty()) return out;
  if (regex) {
    QRegularExpression re(needle, caseSensitive ? QRegularExpression::NoPatternOption
                                                : QRegularExpression::CaseInsensitiveOption);
    if (!re.isValid()) return out;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      // An expression may match nothing at all, which would give the find bar an empty range. "a*"
      // on "baac" therefore yields only the pair (1, 2).
      if (m.capturedLength() > 0) out.emplace_back(m.capturedStart(), m.capturedLength());
    }
    return out;
  }
  const Qt::CaseSensitivity cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
  for (qsizetype i = text.indexOf(needle, 0, cs); i >= 0; i = text.indexOf(needle, i + needle.size(), cs))
    out.emplace_back(static_cast<int>(i), static_cast<int>(needle.size()));
  return out;
}

QString MatchCounter(int current, int count) {
  if (count <= 0 || current < 0) return T().none();
  return QString::number(current + 1) + u"/"_s + QString::number(count);
}

int StepMatch(int current, int count, bool forward) {
  if (count <= 0) return -1;
  // Adding count before the remainder keeps the backward step from going negative. With 12
  // matches, back from 0 is (0 - 1 + 12) % 12 = 11, and forward from 11 is 0. Forward from -1, no
  // current match, gives the first one.
  return forward ? (current + 1) % count : (current - 1 + count) % count;
}

ScriptsModel::ScriptsModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  // The C++ side decides when the model is deleted; the QML engine must not collect it.
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  // Held while the model lives: the selection is released with it.
  selectedSub_ = s_.container->Listen(providers::selectedItemProvider(kScriptsKey),
                                      [this](const auto&, const auto&) { Q_EMIT selectionChanged(); });
}

// The shared value is loose JSON, so anything but an integer is read as no selection.
std::optional<int64_t> ScriptsModel::Selected() const {
  const auto& v = s_.container->Read(providers::selectedItemProvider(kScriptsKey));
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Emits nothing itself: the listener set in the constructor reports the change, whoever made it.
void ScriptsModel::SetSelected(std::optional<int64_t> id) {
  s_.container->NotifierOf(providers::selectedItemProvider(kScriptsKey))
      .Set(id ? std::optional<Json>(Json(*id)) : std::nullopt);
}

// A pending rebuild of the current profile outlives the page: it needs
// nothing of the model.
ScriptsModel::~ScriptsModel() = default;

// Creates the holder on the first call and returns null while there is no database, so callers
// have to test the result. Later changes to the holder arrive as scriptsChanged.
db::Scripts* ScriptsModel::Store() {
  if (!store_ && s_.db) {
    store_ = std::make_unique<db::Scripts>(*s_.db);
    store_->Add([this] { Q_EMIT scriptsChanged(); });
  }
  return store_.get();
}

QVariantList ScriptsModel::scripts() const {
  QVariantList out;
  if (!store_) return out;
  // An empty optional equals no id, so without an applied script every entry gets applied = false.
  const auto applied = AppliedScriptId(s_.container->Read(providers::profilesProvider));
  for (const Script& sc : store_->value())
    out.push_back(QVariantMap{{u"id"_s, QString::number(sc.id)},
                              {u"label"_s, QString::fromStdString(sc.label)},
                              {u"applied"_s, applied == sc.id}});
  return out;
}

std::optional<Script> ScriptsModel::Find(int64_t id) const {
  if (store_)
    for (const Script& sc : store_->value())
      if (sc.id == id) return sc;
  return std::nullopt;
}

void ScriptsModel::open() {
  // The holder has to exist before scriptsChanged goes out below, since scripts() is const and
  // does not create it.
  Store();
  // The cards follow the subscription profile from the first page on.
  if (!profilesSub_.Active())
    profilesSub_ = s_.container->Listen(providers::profilesProvider,
                                        [this](const auto&, const auto&) { Q_EMIT scriptsChanged(); });
  Q_EMIT scriptsChanged();
  SetSelected(std::nullopt);
}

void ScriptsModel::select(const QString& id) {
  const auto v = ParseId(id);
  if (!v || Selected() == v) return;
  SetSelected(v);
}

bool ScriptsModel::back() {
  if (!Selected()) return true;
  SetSelected(std::nullopt);
  return false;
}

QVariantMap ScriptsModel::editorFor(const QString& id) const {
  const auto v = ParseId(id);
  const std::optional<Script> sc = v ? Find(*v) : std::nullopt;
  // An id that finds no script is answered like a new one. The empty id returned here makes a
  // following save() create a record instead of changing one.
  if (!sc) return {{u"id"_s, QString()}, {u"title"_s, QString()}, {u"text"_s, QString::fromUtf8(kNewScriptTemplate)}};
  const std::optional<std::string> text = ScriptContent(*sc);
  return {{u"id"_s, QString::number(sc->id)},
          {u"title"_s, QString::fromStdString(sc->label)},
          {u"text"_s, text ? QString::fromStdString(*text) : QString::fromUtf8(kNewScriptTemplate)}};
}

QString ScriptsModel::save(const QString& title, const QString& text, const QString& id) {
  const auto v = ParseId(id);
  const std::optional<Script> old = v ? Find(*v) : std::nullopt;
  Script record = old ? *old : CreateScript(title.toStdString());
  record.label = title.toStdString();
  // Remembers the label the script had before this edit, so that keeping its own name is not taken
  // for a conflict by Store(record) and nameError().
  editedLabel_ = old ? std::optional<std::string>(old->label) : std::nullopt;
  record = SaveScript(record, text.toStdString());
  if (record.label.empty()) {
    // The text has already gone through SaveScript, so finishSave() needs only the name to
    // complete this record.
    pending_ = record;
    return u"needName"_s;
  }
  return Store(record);
}

QString ScriptsModel::finishSave(const QString& name) {
  // An empty name ends the question: the pending record is dropped and nothing is stored in the
  // database.
  if (!pending_ || name.isEmpty()) {
    pending_.reset();
    return u"cancelled"_s;
  }
  Script record = *pending_;
  pending_.reset();
  record.label = name.toStdString();
  return Store(record);
}

// The last step of both save() and finishSave(). It returns the word the editor acts on, and
// saved() is emitted only when the record was put.
QString ScriptsModel::Store(Script record) {
  db::Scripts* store = Store();
  if (!store) return u"cancelled"_s;
  // For a new script editedLabel_ is empty and so differs from any label, which means its name is
  // always looked up. An edited script skips the lookup while its label is unchanged.
  if (editedLabel_ != record.label && store->IsExists(record.label)) {
    message_ = T().existsTip(T().name());
    Q_EMIT message(message_);
    return u"exists"_s;
  }
  store->Put(record);
  Q_EMIT saved();
  return u"saved"_s;
}

QString ScriptsModel::nameError(const QString& name) const {
  if (name.isEmpty()) return T().emptyTip(T().name());
  const std::string n = name.toStdString();
  if (editedLabel_ != n && store_ && store_->IsExists(n)) return T().existsTip(T().name());
  return {};
}

// Returns a copy for the caller to change and pass to PutProfile. With no such profile in the list
// it starts from a new one.
Profile ScriptsModel::SubscriptionProfile() const {
  for (const Profile& p : s_.container->Read(providers::profilesProvider))
    if (p.id == kSubscriptionProfileId) return p;
  return NewSubscriptionProfile("");
}

void ScriptsModel::ApplyIfCurrent() {
  if (s_.container->Read(providers::currentProfileIdProvider) != kSubscriptionProfileId) return;
  // Each call restarts the quiet period, so quick changes end in one rebuild: calls at 0 ms and
  // 400 ms rebuild once, at 1000 ms. An id of 0 means that no timer is pending.
  if (applyTimer_) s_.Timers().Cancel(applyTimer_);
  QPointer<ScriptsModel> self(this);
  AppActions* actions = s_.actions;
  applyTimer_ = s_.Timers().Start(kApplyDebounce, [self, actions]() {
    // The timer may fire after the model is gone, hence the guarded pointer. Clearing the id keeps
    // the next call from cancelling a timer that has already run.
    if (self) self->applyTimer_ = 0;
    // A background rebuild: its failure shows in the core's own state.
    [](AppActions* a) -> QCoro::Task<void> {
      // The pointer comes in as a parameter because the coroutine frame keeps parameters. A
      // capture would belong to the temporary lambda, which is destroyed while the coroutine is
      // still suspended.
      try {
        co_await a->ApplyProfile(true);
      } catch (const std::exception&) {
      }
    }(actions);
  });
}

void ScriptsModel::apply(const QString& id) {
  if (const auto v = ParseId(id)) Apply(*v);
}

QCoro::Task<void> ScriptsModel::Apply(int64_t id) {
  QPointer<ScriptsModel> self(this);
  QString text;
  try {
    Profile p = SubscriptionProfile();
    p.overwriteType = OverwriteType::kScript;
    p.scriptId = id;
    co_await s_.actions->PutProfile(p);
    // The model can be deleted during the await, so self is tested before a member is touched
    // again.
    if (!self) co_return;
    ApplyIfCurrent();
    text = T().scriptAppliedToSubscription();
  } catch (...) {
    text = T().applyScriptFailed(QString::fromStdString(ErrorText(std::current_exception())));
  }
  // This point is also reached after an exception, which skips the test inside the try block.
  if (!self) co_return;
  message_ = text;
  Q_EMIT message(text);
}

void ScriptsModel::removeApplication() { Remove(); }

QCoro::Task<void> ScriptsModel::Remove() {
  QPointer<ScriptsModel> self(this);
  Profile p = SubscriptionProfile();
  // Another overwrite type means that no script is applied, so the profile stays untouched and no
  // message appears.
  if (p.overwriteType != OverwriteType::kScript) co_return;
  QString text;
  try {
    p.overwriteType = OverwriteType::kStandard;
    // The id is cleared along with the type, so the profile keeps no reference to a script it does
    // not use.
    p.scriptId.reset();
    co_await s_.actions->PutProfile(p);
    if (!self) co_return;
    ApplyIfCurrent();
    text = T().scriptRemovedFromSubscription();
  } catch (...) {
    text = T().removeScriptFailed(QString::fromStdString(ErrorText(std::current_exception())));
  }
  if (!self) co_return;
  message_ = text;
  Q_EMIT message(text);
}

void ScriptsModel::deleteScript(const QString& id) {
  const auto v = ParseId(id);
  db::Scripts* store = Store();
  if (!v || !store) return;
  store->Del(*v);
  SetSelected(std::nullopt);
  // ScriptPath gets a record with nothing but the id filled in, so the path must not come to
  // depend on the label or another field.
  Script gone;
  gone.id = *v;
  try {
    SafeDelete(ScriptPath(gone));
  } catch (const std::exception&) {
    // The row is gone; a file that cannot be removed is left behind.
  }
}

QVariantList ScriptsModel::findMatches(const QString& text, const QString& needle, bool caseSensitive,
                                       bool regex) const {
  QVariantList out;
  // push_back adds each pair as one element. Appending a list with << would join its two numbers
  // into the outer list.
  for (const auto& [start, length] : FindMatches(text, needle, caseSensitive, regex))
    out.push_back(QVariantList{start, length});
  return out;
}

QString ScriptsModel::urlError(const QString& text) const { return UrlError(T().value(), text); }

void ScriptsModel::importUrl(const QString& url) { FetchUrl(url); }

// The address is taken by value, so the coroutine owns its copy across the await; a reference
// could dangle.
QCoro::Task<void> ScriptsModel::FetchUrl(QString url) {
  if (!s_.http) co_return;
  QPointer<ScriptsModel> self(this);
  panel::HttpRequest request;
  request.url = url.toStdString();
  const panel::HttpOutcome out = co_await s_.http->Send(request);
  if (!self || !out.ok()) co_return;
  const auto& r = out.response();
  // Only a 2xx answer counts as a script, so the body of an error page never reaches the editor.
  if (r.status < 200 || r.status >= 300) co_return;
  Q_EMIT imported(QString::fromStdString(r.body));
}

void ScriptsModel::importFile() { PickFile(); }

QCoro::Task<void> ScriptsModel::PickFile() {
  if (!s_.dialogs) co_return;
  QPointer<ScriptsModel> self(this);
  Picker picker(*s_.dialogs, AppPath::DownloadDirPath());
  std::optional<PickedFile> file;
  try {
    file = co_await picker.PickerFile();
  } catch (const std::exception&) {
    co_return;
  }
  // An empty result means that no file was picked.
  if (!self || !file) co_return;
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8.decode(QByteArrayView(file->bytes.data(), static_cast<qsizetype>(file->bytes.size())));
  // Bytes that are not valid UTF-8 end the import here, before replacement characters could get
  // into the editor.
  if (utf8.hasError()) co_return;
  Q_EMIT imported(text);
}

// The highlighter gets the document as its parent and is deleted with it, so no pointer is kept
// here.
void ScriptsModel::highlight(QObject* textEdit, const QStringList& languages) {
  if (!textEdit) return;
  // The edit's document is its child.
  if (auto* doc = textEdit->findChild<QTextDocument*>()) new CodeHighlighter(doc, languages);
}

void ScriptsModel::replaceText(QObject* textEdit, const QString& text) {
  auto* doc = textEdit ? textEdit->findChild<QTextDocument*>() : nullptr;
  if (!doc) return;
  QTextCursor cursor(doc);
  // The edit block joins the removal and the insertion into one undo step. Setting the document's
  // plain text directly would clear the undo history instead.
  cursor.beginEditBlock();
  cursor.select(QTextCursor::Document);
  cursor.insertText(text);
  cursor.endEditBlock();
}

}  // namespace talvane::views::config
