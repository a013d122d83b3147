// The added-rules page: the global rules (linked to no profile) from the
// database, the page's selection, the rule dialog's checks and the current
// profile's own rule lines as the core reads them.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtGui/QColor>

#include <memory>
#include <optional>
#include <set>

#include "client/models/rule.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::db {
class GlobalRules;
}

namespace talvane::views::config {

// How a rule's target is drawn: the three built-in targets are valid, any
// other target (a proxy or group) and every SUB_RULE rule are not.
enum class RuleTone { kDirect, kReject, kMatch, kInvalid };
RuleTone ToneOf(const Rule& rule);
// The info button's text of an invalid rule.
QString InvalidRuleText(const Rule& rule);
// The dialog's messages on Confirm, "" for a field that passes; neither
// text is trimmed.
struct RuleFormErrors {
  QString content, target;
  bool ok() const { return content.isEmpty() && target.isEmpty(); }
};
RuleFormErrors CheckRuleForm(const QString& content, const QString& target);
// The fixed colour with its hue moved towards the primary's by half the
// difference, at most 15 degrees; chroma and tone kept.
uint32_t Harmonize(uint32_t fixedArgb, uint32_t primaryArgb);

class RulesModel : public QObject {
  Q_OBJECT
  // [{id, name, detail, target, tone ("direct", "reject", "match",
  //   "invalid"), raw, src, noResolve, type, content}] in stored order.
  Q_PROPERTY(QVariantList rules READ rules NOTIFY rulesChanged)
  Q_PROPERTY(QStringList selected READ selected NOTIFY selectionChanged)
  Q_PROPERTY(bool selecting READ selecting NOTIFY selectionChanged)
  Q_PROPERTY(QStringList originRules READ originRules NOTIFY originChanged)
  Q_PROPERTY(bool originLoading READ originLoading NOTIFY originChanged)
  // The kinds the dialog offers, by their rule-type text.
  Q_PROPERTY(QStringList actionTypes READ actionTypes CONSTANT)
  Q_PROPERTY(QStringList targets READ targets CONSTANT)

 public:
  explicit RulesModel(ViewServices s, QObject* parent = nullptr);
  ~RulesModel() override;

  QVariantList rules() const;
  QStringList selected() const;
  bool selecting() const { return !Selection().empty(); }
  QStringList originRules() const { return origin_; }
  bool originLoading() const { return originLoading_; }
  QStringList actionTypes() const;
  QStringList targets() const;

  // A page opened: a fresh selection and the profile rules of the current
  // profile (fetched once per profile id).
  Q_INVOKABLE void open();
  Q_INVOKABLE void toggle(const QString& id);
  // Every rule, or none when every rule is selected already.
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void clearSelection();
  // A back request: true lets the page close; a selection is cleared first.
  Q_INVOKABLE bool back();
  Q_INVOKABLE QVariantMap formErrors(const QString& content, const QString& target) const;
  Q_INVOKABLE bool hasParams(const QString& type) const;
  // The dialog's answer {id, type, content, target, src, noResolve}
  // stored: a new rule (id "-1") gets an id, both go first.
  Q_INVOKABLE void put(const QVariantMap& form);
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE QString invalidText(const QString& id) const;
  // The colour of a tone other than "match" and "invalid" (the theme has
  // those), harmonised towards primary.
  Q_INVOKABLE QColor toneColor(const QString& tone, const QColor& primary) const;

  // The rule the dialog's answer makes (no order key, no provider).
  static Rule FromForm(const QVariantMap& form);
  std::vector<Rule> Rules() const;
  db::GlobalRules* Store();

 Q_SIGNALS:
  void rulesChanged();
  void selectionChanged();
  void originChanged();

 private:
  QCoro::Task<void> LoadOrigin(int64_t profileId);
  void SetOrigin(std::optional<int64_t> id, QStringList lines);

  ViewServices s_;
  std::unique_ptr<db::GlobalRules> store_;
  // The selected rules' ids: the page's selected items in the shared state.
  static constexpr const char* kSelectionKey = "rules";
  std::set<int64_t> Selection() const;
  void SetSelection(const std::set<int64_t>& ids);
  state::Subscription selectionSub_;
  QStringList origin_;
  bool originLoading_ = false;
  bool originKnown_ = false;
  std::optional<int64_t> originFor_;
  uint64_t originRun_ = 0;
};

}  // namespace talvane::views::config
