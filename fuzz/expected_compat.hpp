// Force-included into the fuzz build only (clang 14 with libstdc++ 12).
//
// libstdc++ 12 offers std::expected only to compilers that implement
// conditionally trivial special members (P0848); clang 14 does not, so its
// <expected> is empty. This header supplies the small part of std::expected
// and std::unexpected the code uses, and does nothing where the library
// provides them.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <new>
#include <type_traits>
#include <utility>

namespace std {

// Wraps an error so that returning it picks the failing constructors of expected. The constructors
// are explicit, so a bare E is not taken for a failure by accident.
template <typename E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <typename E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Holds either a T or an E in the same storage, with has_ telling which one is alive.
template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() : has_(true) { ::new (&val_) T(); }
  // The conditions leave expected and unexpected arguments to the constructors below. Without
  // them, a non-const expected could match this template better than the copy constructor whenever
  // T can be built from it.
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, expected> &&
                                        !std::is_same_v<std::decay_t<U>, unexpected<E>>>>
  expected(U&& v) : has_(true) {
    ::new (&val_) T(std::forward<U>(v));
  }
  // G may differ from E as long as E can be built from it: unexpected<const char*> can fill an
  // expected whose E is std::string.
  template <typename G>
  expected(const unexpected<G>& u) : has_(false) {
    ::new (&err_) E(u.error());
  }
  template <typename G>
  expected(unexpected<G>&& u) : has_(false) {
    ::new (&err_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_) {
      ::new (&val_) T(o.val_);
    } else {
      ::new (&err_) E(o.err_);
    }
  }
  // The source keeps its has_ and a moved-from member, which its own destructor still ends.
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_) {
      ::new (&val_) T(std::move(o.val_));
    } else {
      ::new (&err_) E(std::move(o.err_));
    }
  }
  // Ending the old member and building the object anew covers all four changes between value and
  // error. The self test matters because Destroy would otherwise end the source before it is read.
  expected& operator=(const expected& o) {
    if (this != &o) {
      Destroy();
      ::new (this) expected(o);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      Destroy();
      ::new (this) expected(std::move(o));
    }
    return *this;
  }
  ~expected() { Destroy(); }

  constexpr bool has_value() const { return has_; }
  constexpr explicit operator bool() const { return has_; }
  // Like operator*, this reads val_ without looking at has_ and throws nothing, so the caller must
  // have tested the result first.
  T& value() & { return val_; }
  const T& value() const& { return val_; }
  T&& value() && { return std::move(val_); }
  T& operator*() & { return val_; }
  const T& operator*() const& { return val_; }
  T&& operator*() && { return std::move(val_); }
  T* operator->() { return &val_; }
  const T* operator->() const { return &val_; }
  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }
  template <typename U>
  T value_or(U&& d) const& {
    return has_ ? val_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Ends whichever member is alive but leaves has_ as it was, so the object must be rebuilt at
  // once or be going away itself.
  void Destroy() {
    if (has_) {
      val_.~T();
    } else {
      err_.~E();
    }
  }
  // Must match the live union member at all times: the union constructs and destroys nothing by
  // itself, so each constructor sets this and then uses placement new.
  bool has_;
  union {
    T val_;
    E err_;
  };
};

// With no value to store, success constructs nothing, and only a failure has a member to copy,
// move or end.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() : has_(true) {}
  template <typename G>
  expected(const unexpected<G>& u) : has_(false) {
    ::new (&err_) E(u.error());
  }
  template <typename G>
  expected(unexpected<G>&& u) : has_(false) {
    ::new (&err_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (!has_) ::new (&err_) E(o.err_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (!has_) ::new (&err_) E(std::move(o.err_));
  }
  expected& operator=(const expected& o) {
    if (this != &o) {
      Destroy();
      ::new (this) expected(o);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      Destroy();
      ::new (this) expected(std::move(o));
    }
    return *this;
  }
  ~expected() { Destroy(); }

  constexpr bool has_value() const { return has_; }
  constexpr explicit operator bool() const { return has_; }
  void value() const {}
  void operator*() const {}
  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  void Destroy() {
    if (!has_) err_.~E();
  }
  bool has_;
  union {
    char dummy_;
    E err_;
  };
};

}  // namespace std

#endif
