// The shape every error type of the program shares, and how any of them reaches a log line or a message.
//
// An error type with variants lists them in a struct of cases and derives from `ErrorVariant` over it:
//
//     struct ThingErrorCases {
//         struct Closed { bool operator==(const Closed&) const = default; };
//         struct File { std::string text; bool operator==(const File&) const = default; };
//         using Variant = std::variant<Closed, File>;
//     };
//     class ThingError : public ErrorVariant<ThingErrorCases> {
//     public:
//         using ErrorVariant::ErrorVariant;
//         std::string display() const;  // the fixed text
//     };
//
// `ThingError::Closed` names the case, `ThingError e = ThingError::Closed{};` makes one, and `e.is<...>()`,
// `e.get_if<...>()` and `e.value()` read it. The cases live in a struct of their own because a base class
// cannot name types that the class deriving from it has yet to declare.
//
// Any type with `display()` is formatted by fmt as that text, so `log::shown("error", e)` and
// `fmt::format("{}", e)` write what the interface shows. It sits in the logging library because every
// library depends on it, and formatting an error is what logging does with it.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace brivel {

template <typename Cases>
class ErrorVariant : public Cases {
public:
    using Variant = typename Cases::Variant;

    // Made from any case: implicit, so that a case can be returned where the error is expected.
    // (clang-format 14 cannot lay out a requires clause before a constructor.)
    // clang-format off
    template <typename V>
        requires(std::is_constructible_v<Variant, V&&> && !std::is_base_of_v<ErrorVariant, std::remove_cvref_t<V>>)
    ErrorVariant(V&& variant) : value_(std::forward<V>(variant)) {}  // NOLINT(google-explicit-constructor)
    // clang-format on

    const Variant& value() const { return value_; }
    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value_);
    }
    template <typename V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    friend bool operator==(const ErrorVariant& a, const ErrorVariant& b) requires std::equality_comparable<Variant> {
        return a.value_ == b.value_;
    }

private:
    Variant value_;
};

// Visits a variant with one handler per case: `std::visit(Overloaded{[](const Closed&) {...}, ...}, value())`.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// A type that words itself for people: an error, a connection's end.
template <typename T>
concept Displayable = requires(const T& value) {
    { value.display() } -> std::convertible_to<std::string_view>;
};

}  // namespace brivel

template <typename T>
requires brivel::Displayable<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    auto format(const T& value, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(value.display(), context);
    }
};
