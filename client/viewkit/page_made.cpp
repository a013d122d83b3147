/*
 * Keeps a copy of the services as a direct child of the QML engine and hands it to each model as
 * the engine begins to build it. Provide has to run before such models are made.
 */
#include "client/viewkit/page_made.hpp"

#include <QtQml/QQmlEngine>

namespace talvane::views {

namespace {

// Kept as the engine's child: it goes with the engine.
class EngineServices : public QObject {
 public:
  EngineServices(const ViewServices& s, QObject* parent) : QObject(parent), services(s) {}
  ViewServices services;
};

}  // namespace

void PageMadeModel::Provide(QQmlEngine& engine, const ViewServices& services) {
  // A repeated call replaces the earlier copy, so the lookup finds one.
  delete engine.findChild<EngineServices*>(QString(), Qt::FindDirectChildrenOnly);
  new EngineServices(services, &engine);
}

void PageMadeModel::classBegin() {
  QQmlEngine* engine = qmlEngine(this);
  auto* held = engine ? engine->findChild<EngineServices*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  if (held) TakeServices(held->services);
  else qWarning("%s made by an engine without the views' services", metaObject()->className());
}

}  // namespace talvane::views
