// The UDP flow table: one entry per NAT key (the client's address as the
// listener reports it) holding the flow's sender and the reply sockets a
// listener opened for that client.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/kernel/common/xsync/map.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::nat {

class Table final : public constant::NatTable {
 public:
  bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr, constant::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) override;
  void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) override;
  constant::PacketConnPtr GetForLocalConn(const std::string& lAddr, const std::string& rAddr) override;
  // The key's sender and true, or a new entry with maker()'s sender and
  // false; maker runs at most once per key, under the table's own lock, so it
  // must not use the table.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  std::pair<std::shared_ptr<std::condition_variable_any>, bool> GetOrCreateLockForLocalConn(
      const std::string& lAddr, const std::string& key) override;
  void RangeForLocalConn(const std::string& lAddr,
                         const std::function<bool(const std::string&, const constant::PacketConnPtr&)>& f) override;

  std::size_t Size() const { return entries_.Size(); }

 private:
  struct TableEntry {
    constant::PacketSenderPtr PacketSender;
    xsync::Map<std::string, constant::PacketConnPtr> LocalUDPConnMap;
    xsync::Map<std::string, std::shared_ptr<std::condition_variable_any>> LocalLockMap;
  };
  using EntryPtr = std::shared_ptr<TableEntry>;

  EntryPtr Entry(const std::string& key) const;

  xsync::Map<std::string, EntryPtr> entries_;
};

std::shared_ptr<Table> New();

}  // namespace ostrel::nat
