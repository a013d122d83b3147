#include <gtest/gtest.h>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "client/database/daos.hpp"
#include "client/common/tests/await.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::db {
namespace {

// How screens wait on the database: a coroutine on the UI loop awaits the
// worker's futures, and a failure arrives as the exception it is.
QCoro::Task<std::vector<Profile>> StoreAndReadBack(Database& db, Profile p) {
  ProfilesDao dao(db);
  co_await dao.Put(p);
  std::vector<Profile> all = co_await db.Get(dao.All());
  co_return all;
}

QCoro::Task<std::string> FailureText(Database& db) {
  try {
    co_await db.Get(ProfilesDao(db).All());
  } catch (const SqlError& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

TEST(DatabaseCoroutines, AwaitResultsAndFailures) {
  testsupport::TempDir dir("talvane-coro");
  Database db(dir.Join("database.sqlite"));
  Profile p;
  p.id = 9007199254740995;
  p.label = "coroutine";
  const auto all = test::Await(StoreAndReadBack(db, p));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, 9007199254740995);

  Database broken(dir.Join("missing/database.sqlite"));
  EXPECT_NE(test::Await(FailureText(broken)).find("missing"), std::string::npos);
}

}  // namespace
}  // namespace talvane::db
