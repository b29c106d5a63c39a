/*
 * Holds either a value or an error in one std::variant, index 0 for the value and index 1 for the
 * error. The error alternative is chosen only by constructing from unexpected<G>, so a plain value
 * and a wrapped error never collide even when T and E are the same type. value() and error()
 * assert the matching alternative before reading it. result<void, E> keeps the same shape with
 * std::monostate standing for success.
 */
#pragma once
// cvn::result<T, E>: a value or an error, shaped like C++23 std::expected so
// that it can become it once the toolchain has it. Only the members the code
// base uses are provided.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn {

// Wraps an error so that result's constructor can tell it apart from a value; the three error()
// overloads let an rvalue unexpected hand its error over by move.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Lets unexpected(std::move(e)) deduce E from its argument, as the callers write it.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class [[nodiscard]] result {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction gives a success holding a value-initialised T; it is not available when T
  // has no default constructor.
  constexpr result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // The two exclusions keep this forwarding constructor from taking over copies and moves of
  // result itself, and from storing an unexpected<E> as if it were a value.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  constexpr result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Any unexpected<G> whose error converts to E selects the error alternative, so unexpected of a
  // narrower error type still converts.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr result(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  constexpr result(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // The assert is active only in debug builds; in a release build std::get on the wrong
  // alternative throws std::bad_variant_access.
  constexpr T& value() & { assert(has_value()); return std::get<0>(v_); }
  constexpr const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  constexpr T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  constexpr E& error() & { assert(!has_value()); return std::get<1>(v_); }
  constexpr const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Returns a copy of the held value, or the fallback converted to T when an error is held.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // The variant default-constructs std::monostate at index 0, so a default result<void, E> (what
  // `return {};` yields) is success.
  constexpr result() noexcept = default;
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr result(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  constexpr result(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const { assert(has_value()); }

  constexpr E& error() & { assert(!has_value()); return std::get<1>(v_); }
  constexpr const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace cvn
