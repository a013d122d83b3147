// The base of a model its page declares in QML (`NoticeBarModel {}`), made
// and destroyed with the page, so that none outlives it and each page has
// its own. It takes the application's ViewServices from the engine that
// made it, before the page sets or calls anything on it.
#pragma once

#include <QtCore/QObject>
#include <QtQml/QQmlParserStatus>

#include "client/viewkit/services.hpp"

class QQmlEngine;

namespace talvane::views {

class PageMadeModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)

 public:
  // The services the models made by the engine's pages take.
  static void Provide(QQmlEngine& engine, const ViewServices& services);

 protected:
  explicit PageMadeModel(QObject* parent) : QObject(parent) {}
  // The services of the engine that made the model; not called for a model
  // made in C++ with its services.
  virtual void TakeServices(const ViewServices& services) = 0;

 private:
  void classBegin() override;
  void componentComplete() override {}
};

}  // namespace talvane::views
