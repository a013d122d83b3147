// The named `sudoku` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"

namespace ostrel::listener::inbound {

using SudokuHTTPMask = transport::sudoku::HTTPMaskSettings;

struct SudokuOption : BaseOption, sudoku::ServerSettings {
  std::string optionToString() const override;
};
OSTREL_RECORD(SudokuOption);

class Sudoku final : public ProbedListener<Sudoku, SudokuOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Sudoku() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::vector<std::shared_ptr<sudoku::Listener>> ls_;
};

errors::Result<std::shared_ptr<Sudoku>> NewSudoku(std::shared_ptr<SudokuOption> option);

}  // namespace ostrel::listener::inbound
