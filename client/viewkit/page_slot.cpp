#include "client/viewkit/page_slot.hpp"

#include <QtQml/QJSEngine>

namespace talvane::views {

QObject* PageSlot::Make() {
  if (shown_) return model_;
  QObject* m = NewModel();
  model_ = m;
  connect(m, &QObject::destroyed, this, [this, m] {
    // Unless the next showing has its own model by now.
    if (!model_) Q_EMIT modelChanged();
  });
  shown_ = true;
  // The page's loader finds the model when the page appears.
  Q_EMIT modelChanged();
  Q_EMIT shownChanged();
  return m;
}

QObject* PageSlot::make() {
  QObject* m = Make();
  // Handed to QML by a call: the slot keeps it, not the engine.
  QJSEngine::setObjectOwnership(m, QJSEngine::CppOwnership);
  return m;
}

void PageSlot::close() {
  if (!shown_) return;
  QPointer<QObject> m = model_;
  CloseModel(*m);
  // A model whose showing had not begun says nothing when it closes.
  if (shown_ && m == model_) End();
}

void PageSlot::ModelClosed(QObject* model) {
  if (shown_ && model == model_) End();
}

void PageSlot::End() {
  shown_ = false;
  // The page leaves first, then its model.
  Q_EMIT shownChanged();
  if (model_) model_->deleteLater();
}

}  // namespace talvane::views
