/*
 * Keeps UDP flows by key, each entry owning its sender and two maps of its own, for reply sockets
 * and for locks. GetOrCreate is the only way an entry comes into being; the local-connection
 * methods look it up first and do nothing for an unknown flow.
 */
#include "core/kernel/tunnel/nat/table.hpp"

namespace ostrel::nat {

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

// The shared pointer keeps an entry usable by its holder even if Delete removes it from the table
// meanwhile.
Table::EntryPtr Table::Entry(const std::string& key) const {
  auto [e, ok] = entries_.Load(key);
  return ok ? e : nullptr;
}

// The sender is set before the entry is handed to the map. A null sender from maker is stored too,
// and later calls return it with true until the key is deleted.
std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  auto [e, loaded] = entries_.LoadOrStoreFn(key, [&] {
    auto made = std::make_shared<TableEntry>();
    made->PacketSender = maker();
    return made;
  });
  return {e->PacketSender, loaded};
}

void Table::Delete(const std::string& key) { entries_.Delete(key); }

bool Table::AddForLocalConn(const std::string& lAddr, const std::string& rAddr, constant::PacketConnPtr conn) {
  EntryPtr e = Entry(lAddr);
  if (!e) return false;
  e->LocalUDPConnMap.Store(rAddr, std::move(conn));
  return true;
}

constant::PacketConnPtr Table::GetForLocalConn(const std::string& lAddr, const std::string& rAddr) {
  EntryPtr e = Entry(lAddr);
  if (!e) return nullptr;
  auto [c, ok] = e->LocalUDPConnMap.Load(rAddr);
  return ok ? c : nullptr;
}

void Table::DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) {
  if (EntryPtr e = Entry(lAddr)) e->LocalUDPConnMap.Delete(rAddr);
}

// The flag is false both for a newly made lock and for an unknown flow; only the null pointer
// tells the second case.
std::pair<std::shared_ptr<std::condition_variable_any>, bool> Table::GetOrCreateLockForLocalConn(
    const std::string& lAddr, const std::string& key) {
  EntryPtr e = Entry(lAddr);
  if (!e) return {nullptr, false};
  return e->LocalLockMap.LoadOrStoreFn(key, [] { return std::make_shared<std::condition_variable_any>(); });
}

void Table::DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) {
  if (EntryPtr e = Entry(lAddr)) e->LocalLockMap.Delete(key);
}

void Table::RangeForLocalConn(const std::string& lAddr,
                              const std::function<bool(const std::string&, const constant::PacketConnPtr&)>& f) {
  // Held during the walk, so f may delete this flow without destroying the map being walked.
  EntryPtr e = Entry(lAddr);
  if (!e) return;
  e->LocalUDPConnMap.Range([&](const std::string& k, const constant::PacketConnPtr& c) { return f(k, c); });
}

}  // namespace ostrel::nat
