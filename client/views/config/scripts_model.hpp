// The override-scripts page and its code editor: the stored scripts, the
// one applied to the subscription profile, the single selection, saving
// from the editor (asking for a name when there is none), and the editor's
// find and import helpers.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>
#include <optional>

#include "client/models/script.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::db {
class Scripts;
}

namespace talvane::views::config {

// The text a new script starts with.
inline constexpr const char* kNewScriptTemplate = "const main = (config) => {\n  return config;\n}";

// The script applied to the subscription profile: its id while the
// profile's overwrite type is script.
std::optional<int64_t> AppliedScriptId(const std::vector<Profile>& profiles);

// The find bar's matches of needle in text as [start, length] pairs; an
// empty needle or a bad expression finds nothing.
std::vector<std::pair<int, int>> FindMatches(const QString& text, const QString& needle, bool caseSensitive,
                                             bool regex);
// "none" without matches, else "3/12" for the match at index 2.
QString MatchCounter(int current, int count);
// The next (or previous) match index, wrapping around.
int StepMatch(int current, int count, bool forward);

class ScriptsModel : public QObject {
  Q_OBJECT
  // [{id, label, applied}] in list order.
  Q_PROPERTY(QVariantList scripts READ scripts NOTIFY scriptsChanged)
  Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
  Q_PROPERTY(QString templateText READ templateText CONSTANT)

 public:
  explicit ScriptsModel(ViewServices s, QObject* parent = nullptr);
  ~ScriptsModel() override;

  QVariantList scripts() const;
  QString selectedId() const {
    const auto id = Selected();
    return id ? QString::number(*id) : QString();
  }
  QString templateText() const { return QString::fromUtf8(kNewScriptTemplate); }

  // A page opened: no selection.
  Q_INVOKABLE void open();
  // Selects the script; tapping the selected one keeps it.
  Q_INVOKABLE void select(const QString& id);
  // A back request: true lets the page close; a selection is cleared first.
  Q_INVOKABLE bool back();
  // What the editor opens with: {id, title, text}; id "" for a new script,
  // the template for no script or no file.
  Q_INVOKABLE QVariantMap editorFor(const QString& id) const;
  // Writes the text to the script's file, then stores the record under the
  // title. "saved"; "needName" when the title is empty (answer with
  // finishSave); "exists" when another script has that name (message has
  // the text to show).
  Q_INVOKABLE QString save(const QString& title, const QString& text, const QString& id);
  Q_INVOKABLE QString finishSave(const QString& name);
  // The name dialog's check: emptyTip, or existsTip for a name another
  // script uses.
  Q_INVOKABLE QString nameError(const QString& name) const;
  // The status message of the last save, apply or remove.
  Q_INVOKABLE QString lastMessage() const { return message_; }
  Q_INVOKABLE void apply(const QString& id);
  Q_INVOKABLE void removeApplication();
  Q_INVOKABLE void deleteScript(const QString& id);

  // The editor's find bar and imports.
  Q_INVOKABLE QVariantList findMatches(const QString& text, const QString& needle, bool caseSensitive,
                                       bool regex) const;
  Q_INVOKABLE QString matchCounter(int current, int count) const { return MatchCounter(current, count); }
  Q_INVOKABLE int stepMatch(int current, int count, bool forward) const { return StepMatch(current, count, forward); }
  Q_INVOKABLE QString urlError(const QString& text) const;
  // Fetches the address; imported(text) on success, nothing on failure.
  Q_INVOKABLE void importUrl(const QString& url);
  // The open-file dialog; imported(text) for a UTF-8 file.
  Q_INVOKABLE void importFile();
  // Colours the text of a QML text edit for the given languages
  // ("javaScript", "yaml", "json").
  Q_INVOKABLE void highlight(QObject* textEdit, const QStringList& languages);
  // Replaces the whole text of a QML text edit as one undoable edit.
  Q_INVOKABLE void replaceText(QObject* textEdit, const QString& text);

  db::Scripts* Store();
  QCoro::Task<void> Apply(int64_t id);
  QCoro::Task<void> Remove();

 Q_SIGNALS:
  void scriptsChanged();
  void selectionChanged();
  // A save ended: close the editor.
  void saved();
  // A status message to show (apply, remove, a name conflict).
  void message(const QString& text);
  void imported(const QString& text);

 private:
  QString Store(Script record);
  std::optional<Script> Find(int64_t id) const;
  Profile SubscriptionProfile() const;
  void ApplyIfCurrent();
  QCoro::Task<void> FetchUrl(QString url);
  QCoro::Task<void> PickFile();

  ViewServices s_;
  std::unique_ptr<db::Scripts> store_;
  state::Subscription profilesSub_;
  static constexpr const char* kScriptsKey = "scripts";
  std::optional<int64_t> Selected() const;
  void SetSelected(std::optional<int64_t> id);
  state::Subscription selectedSub_;
  // The record whose file is written while its name is asked for, and the
  // label of the script being edited (none for a new one).
  std::optional<Script> pending_;
  std::optional<std::string> editedLabel_;
  QString message_;
  TimerHost::Id applyTimer_ = 0;
};

}  // namespace talvane::views::config
