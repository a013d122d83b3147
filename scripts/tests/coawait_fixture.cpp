// Cases for scripts/check_coawait_temporaries.py: the lines marked
// "destroyed twice" are the ones g++ 12 gets wrong, the others are safe.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

template <class T>
using Task = boost::asio::awaitable<T>;

struct Fn {
  std::shared_ptr<int> h;
  int operator()() const { return *h; }
};
struct Ctor {
  explicit Ctor(std::shared_ptr<int> p) : h(std::move(p)) {}
  std::shared_ptr<int> h;
};

Task<int> TakeFn(Fn f);
Task<int> TakeRef(const Fn& f);
Task<int> TakeCtor(Ctor c);
Task<int> TakeFunction(std::function<int()> f);
// Reported where the default stands, for each call that leaves it out.
Task<int> TakeDefault(int x, Fn f = {});  // destroyed twice
Task<int> TakeValueDefault(int x, Fn f = Fn());
template <class F>
Task<int> Run(F f) {
  co_return f();
}
int Use(const Fn& f);
Task<int> Zero();

Task<int> Cases(std::shared_ptr<int> h) {
  int n = 0;
  n += co_await TakeFn(Fn{h});  // destroyed twice
  n += co_await TakeRef(Fn{h});  // destroyed twice
  n += co_await Run([h] { return *h; });  // destroyed twice
  n += co_await TakeFunction([h] { return *h; });  // destroyed twice
  n += Use(Fn{h}) + co_await Zero();  // destroyed twice
  n += co_await TakeDefault(1);
  // Safe: built by a constructor, named first, or with nothing to destroy.
  n += co_await TakeCtor(Ctor(h));
  n += co_await TakeFn(Fn());
  n += co_await TakeValueDefault(1);
  n += co_await Run([] { return 1; });
  Fn named{h};
  n += co_await TakeFn(std::move(named));
  auto task = TakeFn(Fn{h});
  n += co_await std::move(task);
  int u = Use(Fn{h});
  n += u + co_await Zero();
  // A lambda's own co_await is not the expression it stands in.
  auto later = [h]() -> Task<int> { co_return co_await Zero(); };
  n += co_await later();
  co_return n;
}
