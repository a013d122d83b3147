/*
 * Checks that the QML-facing objects mirror their providers. Values are written through the
 * container, and the tests count the Qt signals that result and read the data back by property or
 * role. Both objects own a subscription, so their lifetime also decides the provider's.
 */
#include <gtest/gtest.h>

#include "client/models/runtime.hpp"
#include "client/state/qt_adaptors.hpp"
#include "client/state/tests/held.hpp"

namespace talvane::state {
namespace {

TEST(QtAdaptors, ObjectFollowsItsProviderAndKeepsItAlive) {
  NotifierProvider<Held<Traffic>> traffic("totalTrafficProvider");
  Container c({}, [](auto) {});
  auto* o = ProviderObject::Make(c, traffic);
  int changes = 0;
  QObject::connect(o, &ProviderObject::valueChanged, [&] { ++changes; });
  // Make asks Listen to report the current value at once, so the object is filled before any
  // change. That happened before the connect, so it is not in changes.
  EXPECT_EQ(o->value().toMap().value(QStringLiteral("up")).toLongLong(), 0);
  c.NotifierOf(traffic).Set(Traffic{{5}, {6}});
  c.NotifierOf(traffic).Set(Traffic{{5}, {6}});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(o->property("value").toMap().value(QStringLiteral("down")).toLongLong(), 6);
  EXPECT_TRUE(c.Exists(traffic));
  delete o;
  EXPECT_FALSE(c.Exists(traffic)) << "the object was its last listener";
}

TEST(QtAdaptors, ListModelRowsAndRoles) {
  NotifierProvider<Held<std::vector<Proxy>>> proxies("proxiesProvider");
  Container c({}, [](auto) {});
  // Declared after the container, so the model and its subscription are destroyed first.
  std::unique_ptr<ProviderListModel> m(ProviderListModel::Make(c, proxies));
  int resets = 0, changed = 0;
  QObject::connect(m.get(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(m.get(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
  EXPECT_EQ(m->rowCount(), 0);
  c.NotifierOf(proxies).Set({{"a", "ss", {}}, {"b", "vmess", {}}});
  ASSERT_EQ(m->rowCount(), 2);
  // The empty start caused no reset; going from 0 to 2 rows does.
  EXPECT_EQ(resets, 1);
  int nameRole = m->roleNames().key(QByteArrayLiteral("name"));
  // key() returns 0 for an unknown name, and UserRole itself is modelData, so a field's role must
  // lie above it.
  ASSERT_GT(nameRole, Qt::UserRole);
  EXPECT_EQ(m->data(m->index(1), nameRole).toString(), QStringLiteral("b"));
  EXPECT_EQ(m->data(m->index(0), Qt::UserRole).toMap().value(QStringLiteral("type")).toString(), QStringLiteral("ss"));
  // Same length: only the changed row is reported.
  c.NotifierOf(proxies).Set({{"a", "ss", {}}, {"b", "trojan", {}}});
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(m->data(m->index(1), m->roleNames().key(QByteArrayLiteral("type"))).toString(), QStringLiteral("trojan"));
  EXPECT_FALSE(m->data(m->index(5), nameRole).isValid());
}

}  // namespace
}  // namespace talvane::state
