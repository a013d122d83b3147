// A page or sheet the shell can show, and the model that lives as long as
// one showing of it: made when the page opens, destroyed when it closes, so
// that no timer, request or cache outlives the page. Whether the page is
// shown is the slot's (app-wide) state, not the model's.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>

namespace talvane::views {

class PageSlot : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  // The model of the showing, for the page the shell shows while shown.
  Q_PROPERTY(QObject* model READ model NOTIFY modelChanged)

 public:
  bool shown() const { return shown_; }
  // The model of the showing; after a close it stays until it is destroyed
  // (later, outside the call that closed it), then null.
  QObject* model() const { return model_; }

  // Makes a model for a new showing and opens it.
  Q_INVOKABLE void open() { OpenModel(*Make()); }
  // Closes the model's page, which ends the showing.
  Q_INVOKABLE void close();
  // The model of a page that makes its own showing when it is created (a
  // form or settings page): made unless shown; the slot keeps it, the page
  // closes the slot when it goes.
  Q_INVOKABLE QObject* make();

 Q_SIGNALS:
  void shownChanged();
  // The model was made or destroyed.
  void modelChanged();

 protected:
  explicit PageSlot(QObject* parent) : QObject(parent) {}
  // The model of the showing, made unless the page is shown.
  QObject* Make();
  // The model's own showing ended.
  void ModelClosed(QObject* model);

 private:
  virtual QObject* NewModel() = 0;
  virtual void OpenModel(QObject& model) = 0;
  virtual void CloseModel(QObject& model) = 0;
  void End();

  QPointer<QObject> model_;
  bool shown_ = false;
};

// The slot of a model M, mostly with open(), close(), shown() and
// shownChanged(); one without them is opened and closed by its page alone.
// make gives the model (parented to the slot) wired to what it talks to;
// connections made with the model as context go with it.
template <class M>
class PageOf : public PageSlot {
 public:
  using MakeFn = std::function<M*(QObject* parent)>;
  PageOf(MakeFn make, QObject* parent) : PageSlot(parent), make_(std::move(make)) {}

  // The live model; null once the page closed.
  M* Model() const { return shown() ? static_cast<M*>(model()) : nullptr; }
  // The model of the showing, also while it is being destroyed after a
  // close; null after that.
  M* Current() const { return static_cast<M*>(model()); }
  // The model of a showing that is about to start, for a caller that opens
  // it in its own way (with loaded data, an id).
  M& Make() { return *static_cast<M*>(PageSlot::Make()); }
  M& Open() {
    M& m = Make();
    OpenModel(m);
    return m;
  }
  void Close() { close(); }

 private:
  QObject* NewModel() override {
    M* m = make_(this);
    // A form page's model has no showing of its own: its page ends it.
    if constexpr (requires { &M::shownChanged; })
      connect(m, &M::shownChanged, this, [this, m] {
        if (!m->shown()) ModelClosed(m);
      });
    return m;
  }
  // A model opened with arguments (an id) has no open() of its own.
  void OpenModel(QObject& m) override {
    if constexpr (requires(M& x) { x.open(); }) static_cast<M&>(m).open();
  }
  void CloseModel(QObject& m) override {
    if constexpr (requires(M& x) { x.close(); }) static_cast<M&>(m).close();
  }

  MakeFn make_;
};

}  // namespace talvane::views
