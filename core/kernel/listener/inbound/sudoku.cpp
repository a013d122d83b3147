#include "core/kernel/listener/inbound/sudoku.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"
#include "core/kernel/transport/sudoku/table.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(SudokuHTTPMask, f) {
  f.Field("Disable", &SudokuHTTPMask::Disable, "inbound:disable,omitempty json:disable,omitempty");
  f.Field("Mode", &SudokuHTTPMask::Mode, "inbound:mode,omitempty json:mode,omitempty");
  f.Field("PathRoot", &SudokuHTTPMask::PathRoot, "inbound:path-root,omitempty json:path-root,omitempty");
}

OSTREL_DESCRIBE(SudokuOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Key", &SudokuOption::Key, "inbound:key json:key");
  f.Field("AEADMethod", &SudokuOption::AEADMethod, "inbound:aead-method,omitempty json:aead-method,omitempty");
  f.Field("PaddingMin", &SudokuOption::PaddingMin, "inbound:padding-min,omitempty json:padding-min,omitempty");
  f.Field("PaddingMax", &SudokuOption::PaddingMax, "inbound:padding-max,omitempty json:padding-max,omitempty");
  f.Field("TableType", &SudokuOption::TableType, "inbound:table-type,omitempty json:table-type,omitempty");
  f.Field("HandshakeTimeoutSecond", &SudokuOption::HandshakeTimeoutSecond,
          "inbound:handshake-timeout,omitempty json:handshake-timeout,omitempty");
  f.Field("EnablePureDownlink", &SudokuOption::EnablePureDownlink,
          "inbound:enable-pure-downlink,omitempty json:enable-pure-downlink,omitempty");
  f.Field("CustomTable", &SudokuOption::CustomTable, "inbound:custom-table,omitempty json:custom-table,omitempty");
  f.Field("CustomTables", &SudokuOption::CustomTables, "inbound:custom-tables,omitempty json:custom-tables,omitempty");
  f.Field("DisableHTTPMask", &SudokuOption::DisableHTTPMask,
          "inbound:disable-http-mask,omitempty json:disable-http-mask,omitempty");
  f.Field("HTTPMaskMode", &SudokuOption::HTTPMaskMode, "inbound:http-mask-mode,omitempty json:http-mask-mode,omitempty");
  f.Field("PathRoot", &SudokuOption::PathRoot, "inbound:path-root,omitempty json:path-root,omitempty");
  f.Field("Fallback", &SudokuOption::Fallback, "inbound:fallback,omitempty json:fallback,omitempty");
  f.Field("HTTPMask", &SudokuOption::HTTPMask, "inbound:httpmask,omitempty json:httpmask,omitempty");
  f.Field("MuxOption", &SudokuOption::MuxOption, "inbound:mux-option,omitempty json:mux-option,omitempty");
}

std::string SudokuOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

using ostrel::sudoku::Trim;

Sudoku::~Sudoku() { (void)Close(); }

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
  s.Enable = true;
  s.Key = o.Key;
  s.AEADMethod = o.AEADMethod;
  s.PaddingMin = o.PaddingMin;
  s.PaddingMax = o.PaddingMax;
  s.TableType = o.TableType;
  s.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  s.EnablePureDownlink = o.EnablePureDownlink;
  s.CustomTable = o.CustomTable;
  s.CustomTables = o.CustomTables;
  s.DisableHTTPMask = o.DisableHTTPMask;
  s.HTTPMaskMode = o.HTTPMaskMode;
  s.PathRoot = Trim(o.PathRoot);
  s.Fallback = Trim(o.Fallback);
  s.MuxOption = o.MuxOption;
  if (o.HTTPMask) {
    s.DisableHTTPMask = o.HTTPMask->Disable;
    if (!o.HTTPMask->Mode.empty()) s.HTTPMaskMode = o.HTTPMask->Mode;
    if (!Trim(o.HTTPMask->PathRoot).empty()) s.PathRoot = Trim(o.HTTPMask->PathRoot);
  }
  std::string errs;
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

Error Sudoku::Close() {
  std::string errs;
  for (const auto& l : ls_)
    if (Error e = l->Close()) {
      if (!errs.empty()) errs += "\n";
      errs += e.Text();
    }
  if (!errs.empty()) return Error::New(errs);
  return {};
}

errors::Result<std::shared_ptr<Sudoku>> NewSudoku(std::shared_ptr<SudokuOption> option) {
  if (option->Key.empty()) return Error::New("sudoku inbound requires key");
  auto [base, err] = NewBase(option);
  if (err) return err;
  return errors::Result<std::shared_ptr<Sudoku>>(std::make_shared<Sudoku>(std::move(base), option), Error{});
}

}  // namespace ostrel::listener::inbound
