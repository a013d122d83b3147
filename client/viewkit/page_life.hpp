// The life of a page pushed over the shell: whether it is shown, and the
// flag that work started for one showing checks before it touches the page
// (false once that showing ended, or the model went away).
#pragma once

#include <memory>

namespace talvane::views {

class PageLife {
 public:
  ~PageLife() { *alive_ = false; }
  // A new showing: work of the previous one finds its flag false.
  void Begin() {
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
    shown_ = true;
  }
  // False when the page was not shown.
  bool End() {
    if (!shown_) return false;
    *alive_ = false;
    shown_ = false;
    return true;
  }
  bool shown() const { return shown_; }
  const std::shared_ptr<bool>& alive() const { return alive_; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  bool shown_ = false;
};

}  // namespace talvane::views
