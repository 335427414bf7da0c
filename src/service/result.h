#pragma once
// What an operation of the service gives back: its value, or a refusal. A
// refusal is the envelope's state and the text that tells the user why; the
// routes say it in the request's language, so nothing below them needs one.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "service/envelope.h"
#include "service/texts.h"

namespace kelvo::service {

struct Refusal {
  int state = state::failed;
  const Text* text = nullptr;  // one of texts::; never null in a refusal made by `refuse`
  std::string argument;        // what the text's "{}" stands for, if it has one
};

inline Refusal refuse(const Text& text, int code = state::failed) { return {code, &text, {}}; }
inline Refusal refuseWith(const Text& text, std::string argument) { return {state::failed, &text, std::move(argument)}; }

inline std::string say(const Refusal& refusal, std::string_view lang) {
  return say(*refusal.text, lang, refusal.argument);
}

// The envelope the page reads for `refusal`, in `lang` ("cn" or anything else for English).
inline Envelope envelopeOf(const Refusal& refusal, std::string_view lang) {
  return Envelope::refused(say(refusal, lang), refusal.state);
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(Refusal refusal) : held_(std::in_place_index<1>, std::move(refusal)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() & { return std::get<0>(held_); }
  const T& operator*() const& { return std::get<0>(held_); }
  T&& operator*() && { return std::get<0>(std::move(held_)); }
  T* operator->() { return &std::get<0>(held_); }
  const T* operator->() const { return &std::get<0>(held_); }

  const Refusal& refusal() const { return std::get<1>(held_); }

 private:
  std::variant<T, Refusal> held_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Refusal refusal) : refusal_(std::move(refusal)) {}

  bool ok() const { return !refusal_; }
  explicit operator bool() const { return ok(); }
  const Refusal& refusal() const { return *refusal_; }

 private:
  std::optional<Refusal> refusal_;
};

// The envelope of a result: state 0 with `payload(value)` as its message, or the refusal in `lang`.
template <class T, class Payload>
Envelope envelopeOf(const Result<T>& result, std::string_view lang, Payload payload) {
  if (!result) return envelopeOf(result.refusal(), lang);
  if constexpr (std::is_void_v<T>) {
    return Envelope::ok(payload());
  } else {
    return Envelope::ok(payload(*result));
  }
}

}  // namespace kelvo::service
