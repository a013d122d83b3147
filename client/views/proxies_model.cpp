/*
 * Presents one proxy group's members as a flat Qt list model and follows the state container. The
 * constructor's listeners drive it: changed groups go to RebuildGroups, which settles the current
 * group, while RebuildMembers swaps the rows under a model reset and ends in RefreshSelection.
 * Calls from the view go out through s_.actions, ChangeProxy and the delay tests. selected_ and
 * stored_ are written only in RefreshSelection, so a pick shows once the container reports it.
 * Work that may outlast the model holds it by QPointer.
 */
#include "client/views/proxies_model.hpp"

#include <cmath>

#include "client/models/enums_client.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/delay_test.hpp"
#include "client/views/renew.hpp"

namespace talvane::views {

namespace {

// Kinds without a case of their own, kSelector among them, read as "Selector".
QString TypeName(GroupType t) {
  switch (t) {
    case GroupType::kURLTest: return QStringLiteral("URLTest");
    case GroupType::kFallback: return QStringLiteral("Fallback");
    case GroupType::kLoadBalance: return QStringLiteral("LoadBalance");
    case GroupType::kRelay: return QStringLiteral("Relay");
    default: return QStringLiteral("Selector");
  }
}

// The loading state an apply of the profile marks.
const std::string kLoadingTag = "proxies";

}  // namespace

// Outside that one case the group's own list is returned as it is; a new list is built only when
// entries have to go.
SharedList<Proxy> ShownMembers(const Group& group, Mode mode) {
  if (mode != Mode::kGlobal || group.name != "GLOBAL") return group.all;
  std::vector<Proxy> out;
  for (const auto& p : group.all)
    if (p.name != "DIRECT" && p.name != "REJECT") out.push_back(p);
  return out;
}

int TooLargeListingMegabytes(state::Container& c) {
  const uint64_t bytes = c.Read(providers::proxiesTooLargeProvider);
  // The shift rounds down to whole megabytes: 5,500,000 bytes give 5. A size under 1 MB would give
  // 0, which means "not too large", so it is raised to 1.
  return bytes == 0 ? 0 : static_cast<int>(std::max<uint64_t>(bytes >> 20, 1));
}

// Index 7 in 3 columns is row 2; with cards 60 high the offset is 2 * 60 + 1 * 8 = 128, the 8
// being added per row before the last. Row 0 gives -8, and so does a name that is not found, since
// the index then stays 0. A column count below 1 is taken as 1 to avoid dividing by zero.
double ScrollToSelectedOffset(const std::vector<Proxy>& members, const std::string& selected, int columns,
                              double itemHeight) {
  size_t index = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == selected) {
      index = i;
      break;
    }
  }
  const double row = std::floor(static_cast<double>(index) / std::max(columns, 1));
  return row * itemHeight + (row - 1) * 8;
}

ProxiesModel::ProxiesModel(ViewServices s, QObject* parent)
    : QAbstractListModel(parent), s_(s), delayRepaint_(s.Timers()) {
  auto& c = *s_.container;
  subs_.push_back(c.Listen(providers::proxiesTabStateProvider,
                           [this](const ProxiesTabState& before, const ProxiesTabState& now) {
                             // The tab state also carries the layout settings, so each part is
                             // compared on its own: a changed column count must not reset the
                             // rows.
                             if (before.groups != now.groups) RebuildGroups();
                             if (before.columns != now.columns || before.proxyCardType != now.proxyCardType)
                               Q_EMIT styleChanged();
                           }));
  subs_.push_back(c.Listen(providers::groupsProvider,
                           [this](const std::vector<Group>&, const std::vector<Group>&) { RefreshSelection(); }));
  subs_.push_back(c.Listen(providers::currentProfileProvider,
                           [this](const std::optional<Profile>&, const std::optional<Profile>&) { RefreshSelection(); }));
  // The results of a period (one per node and turn) repaint the cards once.
  subs_.push_back(c.Listen(providers::delayDataSourceProvider, [this](const DelayMap&, const DelayMap&) {
    delayRepaint_.Call(
        "delays",
        [this] {
          // The check belongs inside the callback because the list may have changed by the time it
          // runs; an empty one has no last row to name.
          if (!members_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1), {kDelay});
        },
        kDelayRepaintPeriod);
  }));
  subs_.push_back(c.Listen(providers::loadingProvider(kLoadingTag), [this](bool, bool) { Q_EMIT loadingChanged(); }));
  // tooLargeMegabytes has groupsChanged as its notify signal, so the view reads it again although
  // the groups themselves may be the same.
  subs_.push_back(c.Listen(providers::proxiesTooLargeProvider, [this](uint64_t, uint64_t) { Q_EMIT groupsChanged(); }));
  // The first fill. It can already write to the profile: when the stored group is not among the
  // names, selectGroup stores the first group instead.
  RebuildGroups();
}

int ProxiesModel::tooLargeMegabytes() const { return TooLargeListingMegabytes(*s_.container); }

bool ProxiesModel::loading() const { return s_.container->Read(providers::loadingProvider(kLoadingTag)); }

void ProxiesModel::RebuildGroups() {
  groups_ = s_.container->Read(providers::proxiesTabStateProvider).groups;
  QStringList names;
  for (const auto& g : groups_) names << QString::fromStdString(g.name);
  // The comparison is by order as well as by name, so groups that merely swapped places count as
  // changed.
  const bool namesChanged = names != groupNames_;
  groupNames_ = names;
  if (namesChanged) {
    // A list that changed opens on the profile's current group, else the first.
    const auto profile = s_.container->Read(providers::currentProfileProvider);
    std::string wanted = profile && profile->currentGroupName ? *profile->currentGroupName : "";
    if (!groupNames_.contains(QString::fromStdString(wanted)))
      wanted = groups_.empty() ? std::string() : groups_.front().name;
    // Sent after groupNames_ is replaced and before a group is selected, so that the view has the
    // new tabs when currentIndex moves.
    Q_EMIT groupsChanged();
    if (!wanted.empty()) selectGroup(QString::fromStdString(wanted));
    else {
      current_.clear();
      RebuildMembers();
    }
    return;
  }
  RebuildMembers();
}

// The pointer leads into groups_ and is good only until RebuildGroups replaces that vector; do not
// keep it across a co_await. It is null while current_ is empty or names no listed group.
const Group* ProxiesModel::CurrentGroup() const {
  for (const auto& g : groups_)
    if (g.name == current_) return &g;
  return nullptr;
}

int ProxiesModel::currentIndex() const { return static_cast<int>(groupNames_.indexOf(currentGroup())); }

QString ProxiesModel::groupType() const {
  const Group* g = CurrentGroup();
  return g ? TypeName(g->type) : QString();
}

void ProxiesModel::RebuildMembers() {
  // Qt needs the reset to enclose the swap, since views drop their old indexes on it. The signals
  // follow once count() and data() answer for the new rows.
  beginResetModel();
  const Group* g = CurrentGroup();
  members_ = g ? ShownMembers(*g, s_.container->Read(providers::patchVortaConfigProvider).mode) : SharedList<Proxy>{};
  endResetModel();
  Q_EMIT currentGroupChanged();
  RefreshSelection();
}

void ProxiesModel::RefreshSelection() {
  auto& c = *s_.container;
  const std::string selected = current_.empty() ? "" : c.Read(providers::getSelectedProxyNameProvider(current_)).value_or("");
  const std::string stored = current_.empty() ? "" : c.Read(providers::getProxyNameProvider(current_)).value_or("");
  // The listeners also fire for changes that leave this group's choice alone; returning here
  // spares the cards a repaint.
  if (selected == selected_ && stored == stored_) return;
  selected_ = selected;
  stored_ = stored;
  if (!members_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1), {kSelected, kFixed});
  Q_EMIT selectionChanged();
}

void ProxiesModel::selectGroup(const QString& name) {
  const std::string n = name.toStdString();
  if (n != current_) {
    // Set before the profile is written, so that a RefreshSelection set off by that write already
    // looks up the new group.
    current_ = n;
    RebuildMembers();
  }
  auto profile = s_.container->Read(providers::currentProfileProvider);
  // An unset currentGroupName differs from any name, so the first selection is stored too. An
  // equal one is not written again.
  if (profile && profile->currentGroupName != n) {
    Profile next = *profile;
    next.currentGroupName = n;
    s_.actions->PutProfile(std::move(next));
  }
}

int ProxiesModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ProxiesModel::data(const QModelIndex& idx, int role) const {
  if (!idx.isValid() || idx.row() >= count()) return {};
  const Proxy& p = members_[static_cast<size_t>(idx.row())];
  switch (role) {
    case kName: return QString::fromStdString(p.name);
    case kType: return QString::fromStdString(p.type);
    case kDelay: {
      const Group* g = CurrentGroup();
      // The delay is looked up by node and test URL together, so one node can show different
      // delays in two groups. Without a result the role is an invalid QVariant rather than 0.
      const auto d = s_.container->Read(
          providers::getDelayProvider(providers::DelayKey{p.name, g ? g->testUrl : std::nullopt}));
      return d ? QVariant(static_cast<int>(*d)) : QVariant();
    }
    case kSelected: return p.name == selected_;
    case kFixed: {
      const Group* g = CurrentGroup();
      // stored_ is the choice kept for the group and selected_ the node in effect; the two may
      // differ in a group that computes its selection, and only there is the stored one marked.
      return g && IsComputedSelected(g->type) && p.name == stored_;
    }
    default: return {};
  }
}

QHash<int, QByteArray> ProxiesModel::roleNames() const {
  return {{kName, "name"}, {kType, "type"}, {kDelay, "delay"}, {kSelected, "selected"}, {kFixed, "fixed"}};
}

void ProxiesModel::pick(const QString& name) {
  const Group* g = CurrentGroup();
  if (!g) return;
  // A group that takes picks closes the sheet at once: the selection
  // reaches the core and the card a moment later, which the person need
  // not watch; a group that refuses says why in the open sheet.
  const bool takes = g->type == GroupType::kSelector || IsComputedSelected(g->type);
  if (takes && name.toStdString() != selected_) Q_EMIT picked();
  // The lambda captures nothing and takes its values as parameters: those are copied into the
  // coroutine's frame, while captures would end with the temporary lambda at the first suspension.
  [](ProxiesModel* self, ViewServices s, std::string group, GroupType type, std::string n) -> QCoro::Task<void> {
    QPointer<ProxiesModel> guard(self);
    std::string tip = co_await ChangeProxy(s, group, type, n);
    if (!guard) co_return;
    if (!tip.empty()) Q_EMIT guard->notice(QString::fromStdString(tip));
  }(this, s_, g->name, g->type, name.toStdString());
}

void ProxiesModel::testDelay(const QString& name) {
  for (const auto& p : members_) {
    if (p.name == name.toStdString()) {
      const Group* g = CurrentGroup();
      ProxyDelayTest(s_, p, g ? g->testUrl : std::nullopt);
      return;
    }
  }
}

void ProxiesModel::delayTestCurrentGroup() {
  const Group* g = CurrentGroup();
  // The members are copied into the coroutine, so a rebuild of the list during the test does not
  // change what is being tested.
  [](ProxiesModel* self, ViewServices s, std::vector<Proxy> members, std::optional<std::string> url) -> QCoro::Task<void> {
    QPointer<ProxiesModel> guard(self);
    co_await DelayTest(s, std::move(members), std::move(url));
    if (guard) Q_EMIT guard->delayTestFinished();
  }(this, s_, members_.View(), g ? g->testUrl : std::nullopt);
}

void ProxiesModel::renewSubscription() {
  QPointer<ProxiesModel> guard(this);
  RenewSubscription(s_, [guard](const std::string& text, MessageKind kind) {
    if (guard) Q_EMIT guard->message(QString::fromStdString(text), static_cast<int>(kind));
  });
}

int ProxiesModel::columns() const {
  return static_cast<int>(s_.container->Read(providers::proxiesTabStateProvider).columns);
}

QString ProxiesModel::cardType() const {
  return QString::fromStdString(std::string(EnumText(s_.container->Read(providers::proxiesTabStateProvider).proxyCardType)));
}

// Counts over members_ as shown, so entries left out by ShownMembers do not shift the row.
double ProxiesModel::selectedOffset(int columns, double itemHeight) const {
  return ScrollToSelectedOffset(members_, selected_, columns, itemHeight);
}

}  // namespace talvane::views
