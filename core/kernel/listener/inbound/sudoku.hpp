// The named `sudoku` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::sudoku {
class Listener;
}

namespace ostrel::listener::inbound {

struct SudokuHTTPMask {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
};
OSTREL_RECORD(SudokuHTTPMask);

struct SudokuOption : BaseOption {
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMask> HTTPMask;
  inbound::MuxOption MuxOption;
  std::string optionToString() const override;
};
OSTREL_RECORD(SudokuOption);

class Sudoku final : public TypedListener<SudokuOption> {
 public:
  using TypedListener::TypedListener;
  ~Sudoku() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<sudoku::Listener>> ls_;
};

errors::Result<std::shared_ptr<Sudoku>> NewSudoku(std::shared_ptr<SudokuOption> option);

}  // namespace ostrel::listener::inbound
