/*
 * Backs a page that edits the global rules in the database and shows the rule lines of the current
 * profile's configuration. The rules come from a store that Store() creates on first use, the
 * selection lives in a shared provider as decimal texts, and the origin lines are asked of the
 * core. Rules() is empty until the store exists, so open() creates it first, then clears the
 * selection and fetches the origin lines unless they are known for that profile. Edits go to the
 * store, whose listener trims the selection and emits rulesChanged.
 */
#include "client/views/config/rules_model.hpp"

#include "client/providers/runtime_providers.hpp"

#include <QtQml/QQmlEngine>

#include <algorithm>
#include <cmath>

#include "client/common/app_path.hpp"
#include "client/database/holders.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/enums_client.hpp"
#include "client/providers/settings_providers.hpp"

using namespace Qt::Literals::StringLiterals;

namespace talvane::views::config {
namespace {

QString Q(const std::optional<std::string>& s) { return QString::fromStdString(s.value_or("")); }

QString ToneName(RuleTone t) {
  switch (t) {
    case RuleTone::kDirect: return u"direct"_s;
    case RuleTone::kReject: return u"reject"_s;
    case RuleTone::kMatch: return u"match"_s;
    case RuleTone::kInvalid: break;
  }
  return u"invalid"_s;
}

// Searches only the actions in AddedRuleActions(), so the word of another action gives none.
std::optional<RuleAction> ActionOfType(const QString& type) {
  for (RuleAction a : AddedRuleActions())
    if (QString::fromStdString(RuleActionWord(a)) == type) return a;
  return std::nullopt;
}

}  // namespace

// Case does not matter: "direct" and "DIRECT" agree. A sub-rule, a missing target or any other
// name gives kInvalid, for which InvalidRuleText() has the wording.
RuleTone ToneOf(const Rule& rule) {
  if (rule.ruleAction == RuleAction::kSubRule) return RuleTone::kInvalid;
  const QString target = Q(rule.ruleTarget).toUpper();
  if (target == u"DIRECT"_s) return RuleTone::kDirect;
  if (target == u"REJECT"_s) return RuleTone::kReject;
  if (target == u"MATCH"_s) return RuleTone::kMatch;
  return RuleTone::kInvalid;
}

QString InvalidRuleText(const Rule& rule) {
  if (rule.ruleAction == RuleAction::kSubRule) return T().invalidSubRule(Q(rule.subRule));
  return T().invalidPolicy(Q(rule.ruleTarget));
}

RuleFormErrors CheckRuleForm(const QString& content, const QString& target) {
  RuleFormErrors e;
  if (content.isEmpty()) e.content = T().emptyTip(T().content());
  if (target.isEmpty()) e.target = T().emptyTip(T().ruleTarget());
  return e;
}

// Turns the fixed colour's hue halfway toward the primary's along the shorter arc, by at most 15
// degrees, and keeps its saturation, lightness and alpha. From hue 350 to 20 the difference is
// -330, which becomes 30; half of it is 15, and 350 + 15 + 360 = 725 leaves 5 after the remainder.
uint32_t Harmonize(uint32_t fixedArgb, uint32_t primaryArgb) {
  const QColor fixed = QColor::fromRgba(fixedArgb);
  const QColor primary = QColor::fromRgba(primaryArgb);
  const int from = fixed.hslHue(), to = primary.hslHue();
  if (from < 0 || to < 0) return fixedArgb;  // grey: no hue to follow
  double diff = to - from;
  if (diff > 180) diff -= 360;
  if (diff < -180) diff += 360;
  const double shift = std::clamp(diff / 2, -15.0, 15.0);
  // Adding 360 keeps the sum positive before the remainder: hue 5 with a shift of -15 gives 350,
  // not -10.
  const int hue = static_cast<int>(std::lround(from + shift + 360)) % 360;
  return QColor::fromHsl(hue, fixed.hslSaturation(), fixed.lightness(), fixed.alpha()).rgba();
}

RulesModel::RulesModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  // Held while the model lives: the selection is released with it.
  selectionSub_ = s_.container->Listen(providers::itemsProvider(kSelectionKey),
                                       [this](const auto&, const auto&) { Q_EMIT selectionChanged(); });
}

// Each entry must start with a decimal number, as SetSelection() writes it; std::stoll throws on
// text that has none.
std::set<int64_t> RulesModel::Selection() const {
  std::set<int64_t> out;
  for (const auto& id : s_.container->Read(providers::itemsProvider(kSelectionKey))) out.insert(std::stoll(id));
  return out;
}

void RulesModel::SetSelection(const std::set<int64_t>& ids) {
  std::set<std::string> items;
  for (int64_t id : ids) items.insert(std::to_string(id));
  s_.container->NotifierOf(providers::itemsProvider(kSelectionKey)).Set(std::move(items));
}

// Defined here, where db::GlobalRules is a complete type, which the unique_ptr in store_ needs to
// delete it.
RulesModel::~RulesModel() = default;

// Gives null when there is no database, so callers test the result.
db::GlobalRules* RulesModel::Store() {
  if (!store_ && s_.db) {
    store_ = std::make_unique<db::GlobalRules>(*s_.db);
    store_->Add([this] {
      // Ids that left the list leave the selection too.
      const std::set<int64_t> selected = Selection();
      std::set<int64_t> kept;
      for (const Rule& r : Rules())
        if (selected.count(r.id)) kept.insert(r.id);
      // Trimmed before rulesChanged goes out, so its handlers find no selected id without a rule.
      // The comparison avoids a write when nothing left.
      if (kept != selected) SetSelection(kept);
      Q_EMIT rulesChanged();
    });
  }
  return store_.get();
}

std::vector<Rule> RulesModel::Rules() const { return store_ ? store_->value() : std::vector<Rule>{}; }

QVariantList RulesModel::rules() const {
  QVariantList out;
  for (const Rule& r : Rules()) {
    const bool set = r.ruleAction == RuleAction::kRuleSet, sub = r.ruleAction == RuleAction::kSubRule;
    out.push_back(QVariantMap{
        {u"id"_s, QString::number(r.id)},
        {u"name"_s, QString::fromUtf8(EnumName(r.ruleAction))},
        {u"type"_s, QString::fromStdString(RuleActionWord(r.ruleAction))},
        {u"detail"_s, set ? Q(r.ruleProvider) : Q(r.content)},
        {u"content"_s, Q(r.content)},
        {u"target"_s, sub ? Q(r.subRule) : Q(r.ruleTarget)},
        {u"tone"_s, ToneName(ToneOf(r))},
        {u"raw"_s, QString::fromStdString(r.RawValue())},
        {u"src"_s, r.src},
        {u"noResolve"_s, r.noResolve},
    });
  }
  return out;
}

QStringList RulesModel::selected() const {
  QStringList out;
  for (int64_t id : Selection()) out << QString::number(id);
  return out;
}

QStringList RulesModel::actionTypes() const {
  QStringList out;
  for (RuleAction a : AddedRuleActions()) out << QString::fromStdString(RuleActionWord(a));
  return out;
}

QStringList RulesModel::targets() const {
  QStringList out;
  for (const auto& e : EnumInfo<RuleTarget>::kEntries) out << QString::fromUtf8(e.name);
  return out;
}

void RulesModel::open() {
  Store();
  if (!Selection().empty()) SetSelection({});
  Q_EMIT rulesChanged();
  const std::optional<int64_t> id = s_.container->Read(providers::currentProfileIdProvider);
  // Lines already known for this profile are kept. Two empty ids match as well, so having no
  // profile is also settled once.
  if (originKnown_ && originFor_ == id) return;
  if (!id || !s_.core) {
    SetOrigin(id, {});
    return;
  }
  LoadOrigin(*id);
}

QCoro::Task<void> RulesModel::LoadOrigin(int64_t profileId) {
  // Numbers the loads so that the latest wins: if a second starts while the first is waiting, the
  // first resumes with run 1 against originRun_ 2 and drops its lines.
  const uint64_t run = ++originRun_;
  originLoading_ = true;
  originKnown_ = false;
  Q_EMIT originChanged();
  QPointer<RulesModel> self(this);
  QStringList lines;
  try {
    const std::optional<Json> config = co_await s_.core->GetConfig(AppPath::Instance().GetProfilePath(profileId));
    if (config && config->is_object() && config->contains("rules") && (*config)["rules"].is_array()) {
      for (const Json& line : (*config)["rules"]) {
        // One entry that is no text discards the whole list, so the page does not show it with
        // gaps.
        if (!line.is_string()) {
          lines.clear();
          break;
        }
        lines << QString::fromStdString(line.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    lines.clear();
  }
  // self is tested first, since originRun_ is a member of a model that may be gone.
  if (!self || run != originRun_) co_return;
  SetOrigin(profileId, lines);
}

// Sets the state as a whole before the signal, so handlers see lines, profile and flags that
// agree. An empty list counts as known too.
void RulesModel::SetOrigin(std::optional<int64_t> id, QStringList lines) {
  origin_ = std::move(lines);
  originFor_ = id;
  originKnown_ = true;
  originLoading_ = false;
  Q_EMIT originChanged();
}

void RulesModel::toggle(const QString& id) {
  const int64_t v = id.toLongLong();
  std::set<int64_t> selected = Selection();
  if (!selected.erase(v)) selected.insert(v);
  SetSelection(selected);
}

void RulesModel::selectAll() {
  std::set<int64_t> all;
  for (const Rule& r : Rules()) all.insert(r.id);
  const std::set<int64_t> selected = Selection();
  // With rules 1, 2 and 3 and only 1 and 2 selected this is false, so all three become selected;
  // the next call finds it true and clears them.
  const bool every = std::all_of(all.begin(), all.end(), [&](int64_t id) { return selected.count(id) > 0; });
  SetSelection(every ? std::set<int64_t>{} : all);
}

void RulesModel::clearSelection() {
  if (Selection().empty()) return;
  SetSelection({});
}

// False means the call was spent on clearing the selection; true means nothing was selected.
bool RulesModel::back() {
  if (Selection().empty()) return true;
  clearSelection();
  return false;
}

QVariantMap RulesModel::formErrors(const QString& content, const QString& target) const {
  const RuleFormErrors e = CheckRuleForm(content, target);
  return {{u"content"_s, e.content}, {u"target"_s, e.target}, {u"ok"_s, e.ok()}};
}

bool RulesModel::hasParams(const QString& type) const {
  const auto a = ActionOfType(type);
  return a && RuleActionHasOptions(*a);
}

// An id that is missing or no number becomes -1, and an unknown type becomes kDomain. ruleProvider
// and subRule are not taken from the form.
Rule RulesModel::FromForm(const QVariantMap& form) {
  Rule r;
  bool ok = false;
  const qlonglong id = form.value(u"id"_s).toString().toLongLong(&ok);
  r.id = ok ? id : -1;
  r.ruleAction = ActionOfType(form.value(u"type"_s).toString()).value_or(RuleAction::kDomain);
  r.content = form.value(u"content"_s).toString().toStdString();
  r.ruleTarget = form.value(u"target"_s).toString().toStdString();
  r.src = form.value(u"src"_s).toBool();
  r.noResolve = form.value(u"noResolve"_s).toBool();
  return r;
}

void RulesModel::put(const QVariantMap& form) {
  if (auto* store = Store()) store->Put(FromForm(form));
}

void RulesModel::deleteSelected() {
  auto* store = Store();
  const std::set<int64_t> ids = Selection();
  if (!store || ids.empty()) return;
  store->DelAll(ids);
  // Returns at once if the store's listener has already trimmed the deleted ids away.
  clearSelection();
}

void RulesModel::move(int from, int to) {
  auto* store = Store();
  const int n = static_cast<int>(Rules().size());
  // Both positions must lie within the list: with three rules, 2 is the last one accepted.
  if (!store || from == to || from < 0 || to < 0 || from >= n || to >= n) return;
  store->Order(static_cast<size_t>(from), static_cast<size_t>(to));
}

QString RulesModel::invalidText(const QString& id) const {
  for (const Rule& r : Rules())
    if (QString::number(r.id) == id) return InvalidRuleText(r);
  return {};
}

// Every tone but "reject" shares one base colour, "invalid" included; Harmonize() then bends its
// hue toward the primary colour.
QColor RulesModel::toneColor(const QString& tone, const QColor& primary) const {
  const uint32_t fixed = tone == u"reject"_s ? 0xFFFF9800u : 0xFF4CAF50u;
  return QColor::fromRgba(Harmonize(fixed, primary.rgba()));
}

}  // namespace talvane::views::config
