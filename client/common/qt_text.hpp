// The short converters between the client's std::string values and Qt's
// QString that view models and panel calls use on almost every line.
#pragma once

#include <QtCore/QString>

#include <string>

namespace talvane {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& q) { return q.toStdString(); }

}  // namespace talvane
