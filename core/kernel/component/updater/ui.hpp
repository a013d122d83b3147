// The web-interface updater: fetches the dashboard as a zip or tar.gz
// archive, unpacks it into a fresh folder beside the dashboard folder with
// no entry leaving it and no link created, and swaps it into place, so a
// failed download or a bad archive leaves the old dashboard as it was.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::updater {

class UIUpdater {
 public:
  // From external-ui, external-ui-url and external-ui-name.
  UIUpdater(const std::string& externalUI, const std::string& externalUIURL, const std::string& externalUIName);

  // Downloads only when allowed and the folder is empty; failures are
  // logged. Blocks.
  void AutoDownloadUI();
  // Downloads now. Blocks.
  Error DownloadUI();

  const std::string& Path() const { return externalUIPath_; }
  const std::string& URL() const { return externalUIURL_; }
  bool AutoDownload() const { return autoDownloadUI_; }

 private:
  Error download();

  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_ = false;
  std::mutex mutex_;
};

// The updater in use; replaced by each configuration apply.
std::shared_ptr<UIUpdater> DefaultUIUpdater();
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> u);

// Unpacks a zip or tar.gz archive into folder (which must exist).
Error extract(std::string_view bytes, const std::string& folder);
// Whether path lies strictly inside folder.
bool inDest(const std::string& path, const std::string& folder);

}  // namespace ostrel::updater
