/*
 * Runs the named Sudoku listener, which opens a separate sudoku::Listener for each configured
 * address and keeps them in ls_. NewSudoku checks the key and builds the object; Listen turns the
 * options into server settings and opens the addresses; Address and Close then work over ls_.
 */
#include "core/kernel/listener/inbound/sudoku.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"
#include "core/kernel/transport/sudoku/table.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(SudokuOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<sudoku::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string SudokuOption::optionToString() const { return structure::AsJSON(*this).dump(); }

using transport::sudoku::Trim;

// Also runs after an explicit Close, and ls_ is not cleared, so a listener can be closed twice.
Sudoku::~Sudoku() { Close(); }

std::string Sudoku::Address() const {
  std::string out;
  for (const auto& l : ls_) {
    for (const auto& a : l->AddrList()) {
      if (!out.empty()) out += ",";
      out += a.String();
    }
  }
  return out;
}

Error Sudoku::Listen(constant::TunnelPtr tunnel) {
  const auto& o = *option_;
  if (o.Key.empty()) return Error::New("sudoku inbound requires key");
  sudoku::SudokuServer s;
  // Copies just the shared settings part; Enable and Listen are filled in separately.
  static_cast<sudoku::ServerSettings&>(s) = o;
  s.Enable = true;
  s.PathRoot = Trim(o.PathRoot);
  s.Fallback = Trim(o.Fallback);
  // The nested mask options win over the flat ones. Disable is taken as it stands, while an empty
  // Mode or PathRoot keeps the flat value.
  if (o.HTTPMaskOpts) {
    s.DisableHTTPMask = o.HTTPMaskOpts->Disable;
    if (!o.HTTPMaskOpts->Mode.empty()) s.HTTPMaskMode = o.HTTPMaskOpts->Mode;
    if (!Trim(o.HTTPMaskOpts->PathRoot).empty()) s.PathRoot = Trim(o.HTTPMaskOpts->PathRoot);
  }
  std::string errs;
  // A failing address does not stop the others. Errors are joined by newlines and returned
  // together, and the listeners that did open stay in ls_ until Close.
  for (const auto& addr : base_.RawAddresses()) {
    sudoku::SudokuServer one = s;
    one.Listen = addr;
    auto [l, err] = sudoku::Listener::New(tunnel, base_.AdditionList(), std::move(one));
    if (err) {
      if (!errs.empty()) errs += "\n";
      errs += err.Text();
      continue;
    }
    ls_.push_back(std::move(l));
  }
  if (!errs.empty()) return Error::New(errs);
  log::Infoln("Sudoku[%s] inbound listening at: %s", base_.Name(), Address());
  return {};
}

void Sudoku::Close() {
  for (const auto& l : ls_) l->Close();
}

errors::Result<std::shared_ptr<Sudoku>> NewSudoku(std::shared_ptr<SudokuOption> option) {
  if (option->Key.empty()) return Error::New("sudoku inbound requires key");
  auto [base, err] = NewBase(option);
  if (err) return err;
  return errors::Result<std::shared_ptr<Sudoku>>(std::make_shared<Sudoku>(std::move(base), option), Error{});
}

}  // namespace ostrel::listener::inbound
