#pragma once
// The methods the bridge may call: a name, how many text arguments it takes,
// and the function. The server knows only this table, not what the methods do.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo::server {

// `call` returns no value for the methods without a result.
struct BoundMethod {
  std::size_t arity;
  std::function<std::optional<std::string>(const std::vector<std::string>& args)> call;
};

using MethodTable = std::map<std::string, BoundMethod>;

namespace detail {

template <class Object, class Result, class... Params, std::size_t... I>
BoundMethod bindMember(const Object& object, Result (Object::*method)(Params...) const, std::index_sequence<I...>) {
  static_assert((std::is_same_v<Params, const std::string&> && ...), "bridge methods take texts");
  static_assert(std::is_void_v<Result> || std::is_same_v<Result, std::string>, "bridge methods answer a text or nothing");
  return {sizeof...(Params), [&object, method](const std::vector<std::string>& args) -> std::optional<std::string> {
            if constexpr (std::is_void_v<Result>) {
              (object.*method)(args[I]...);
              return std::nullopt;
            } else {
              return (object.*method)(args[I]...);
            }
          }};
}

template <class Object, class Result, class... Params>
constexpr std::size_t countParams(Result (Object::*)(Params...) const) {
  return sizeof...(Params);
}

}  // namespace detail

// One table entry for a const member function of `object`; the arity is the
// function's own, so it cannot be written wrong. `object` must outlive the table.
template <auto Method, class Object>
std::pair<std::string, BoundMethod> bind(const Object& object, std::string name) {
  return {std::move(name),
          detail::bindMember(object, Method, std::make_index_sequence<detail::countParams(Method)>{})};
}

}  // namespace kelvo::server
