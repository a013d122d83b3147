#include "client/models/measure.hpp"

#include <cstdlib>

namespace talvane {

Measure Measure::of(QObject* context, double textScaleFactor) { return Measure(context, textScaleFactor); }

double Measure::height(const std::string& name, double lineHeight) {
  auto it = cache_.find(name);
  if (it != cache_.end()) return it->second;
  return cache_.emplace(name, scaler_.Scale(lineHeight)).first->second;
}

namespace {

double ReadTextScale() {
  const char* v = std::getenv("GDK_DPI_SCALE");
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(f > 0)) return 1.0;
  return f;
}

}  // namespace

double defaultTextScaleFactor() {
  static const double factor = ReadTextScale();
  return factor;
}

}  // namespace talvane
