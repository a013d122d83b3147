// Bringing a database file to the current schema when it is opened.
#pragma once

#include "client/database/sqlite.hpp"

namespace talvane::db {

// Version 0 (a new file): create every table and index. Version 1: the
// upgrade below. Newer versions are left as they are (never lowered).
void OpenAndUpgrade(Connection& c);

// The upgrade of a version-1 file: the two new tables, fresh link order keys
// and the old one-text rules split into columns.
void UpgradeFromVersion1(Connection& c);

}  // namespace talvane::db
