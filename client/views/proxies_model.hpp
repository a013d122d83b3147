// The node-selection sheet's state: the shown groups as tabs kept in step
// with the profile's current group, the cards of the current group with
// their delays and selection marks, picks and delay tests.
#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>

#include <string>
#include <vector>

#include "client/common/timing.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// The members a group's grid shows: in global mode GLOBAL leaves out
// DIRECT and REJECT.
SharedList<Proxy> ShownMembers(const Group& group, Mode mode);
// The scroll target of the selected node's row (before the grid's padding).
// The size in MB of a listing too long for the pipe; 0 when it came.
int TooLargeListingMegabytes(state::Container& c);
double ScrollToSelectedOffset(const std::vector<Proxy>& members, const std::string& selected, int columns,
                              double itemHeight);

class ProxiesModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QStringList groups READ groups NOTIFY groupsChanged)
  Q_PROPERTY(QString currentGroup READ currentGroup NOTIFY currentGroupChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentGroupChanged)
  Q_PROPERTY(QString groupType READ groupType NOTIFY currentGroupChanged)
  Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
  Q_PROPERTY(int count READ count NOTIFY currentGroupChanged)
  // A profile is being applied: the groups may change under the user.
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  // The cards' kind from the settings: "expand", "shrink" or "min".
  Q_PROPERTY(QString cardType READ cardType NOTIFY styleChanged)
  // The size in MB of the core's listing when it was too long for the pipe
  // (the sheet says so in place of its groups); 0 otherwise.
  Q_PROPERTY(int tooLargeMegabytes READ tooLargeMegabytes NOTIFY groupsChanged)
  // The card columns for the content width and the layout setting.
  Q_PROPERTY(int columns READ columns NOTIFY styleChanged)

 public:
  enum Role { kName = Qt::UserRole + 1, kType, kDelay, kSelected, kFixed };

  explicit ProxiesModel(ViewServices s, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QStringList groups() const { return groupNames_; }
  QString currentGroup() const { return QString::fromStdString(current_); }
  int currentIndex() const;
  QString groupType() const;
  QString selectedName() const { return QString::fromStdString(selected_); }
  int count() const { return static_cast<int>(members_.size()); }
  bool loading() const;
  int tooLargeMegabytes() const;

  // The tab shown: becomes the profile's current group.
  Q_INVOKABLE void selectGroup(const QString& name);
  Q_INVOKABLE void pick(const QString& name);
  // The sheet closed: a pick that has not shown yet closes no later opening.
  Q_INVOKABLE void testDelay(const QString& name);
  Q_INVOKABLE void delayTestCurrentGroup();
  // The sheet's "Renew subscription"; its progress arrives as message().
  Q_INVOKABLE void renewSubscription();
  // The offset for the selected card given the grid's geometry.
  Q_INVOKABLE double selectedOffset(int columns, double itemHeight) const;
  int columns() const;
  QString cardType() const;

 Q_SIGNALS:
  void groupsChanged();
  void styleChanged();
  void currentGroupChanged();
  void selectionChanged();
  void loadingChanged();
  // A transient message (the group cannot be picked).
  void notice(const QString& text);
  // The user picked another node of a group that takes picks.
  void picked();
  void delayTestFinished();
  // A line for the sheet's message bar (kind: 0 info, 1 success, 2 error, 3 running).
  void message(const QString& text, int kind);

 private:
  void RebuildGroups();
  void RebuildMembers();
  void RefreshSelection();
  const Group* CurrentGroup() const;

  ViewServices s_;
  std::vector<Group> groups_;
  QStringList groupNames_;
  std::string current_;
  // The group's own list, shared with the state.
  SharedList<Proxy> members_;
  std::string selected_;
  std::string stored_;
  Throttler delayRepaint_;
  std::vector<state::Subscription> subs_;
};

}  // namespace talvane::views
