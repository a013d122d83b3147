// The desktop's accent colour. GNOME names one of its accent colours in
// org.gnome.desktop.interface accent-color (GNOME 47 and later); elsewhere
// there is none and the client keeps its own blue.
#pragma once

#include <QtGui/QColor>

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace talvane::app {

// The colour of a GNOME accent name ("blue", "teal", ...); none for others.
std::optional<QColor> GnomeAccentColour(const std::string& name);
// Asks the desktop; none when it names no accent colour.
QCoro::Task<std::optional<QColor>> SystemAccentColour();

}  // namespace talvane::app
