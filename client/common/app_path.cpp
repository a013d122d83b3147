#include "client/common/app_path.hpp"

#include <QtCore/QStandardPaths>

#include <cstdlib>

namespace talvane {

AppPath& AppPath::Instance() {
  static AppPath instance([] {
    if (const char* home = std::getenv("TALVANE_HOME"); home != nullptr && *home != '\0') return std::string(home);
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return dir.toStdString() + "/Talvane";
  }());
  return instance;
}

}  // namespace talvane
