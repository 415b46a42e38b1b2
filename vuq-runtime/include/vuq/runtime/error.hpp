#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "vuq/compiler/error.hpp"
#include "vuq/driver/error.hpp"
#include "vuq/elf/error.hpp"
#include "vuq/exchange/error.hpp"
#include "vuq/package/error.hpp"
#include "vuq/support/checked.hpp"

namespace vuq::runtime {

// The runtime library's one error value: a message text, or the error of a
// library below passed on unchanged. A new library's error is one more variant
// and one more converting constructor.
class RuntimeError {
  public:
    using Value = std::variant<std::string, exchange::ExchangeError, compiler::CompileError,
                               package::PackageError, elf::ElfError, driver::DriverError>;

    // Implicit so that library errors pass through `VUQ_TRY` unchanged.
    RuntimeError(exchange::ExchangeError error) : value_(error) {}
    RuntimeError(compiler::CompileError error) : value_(std::move(error)) {}
    RuntimeError(package::PackageError error) : value_(std::move(error)) {}
    RuntimeError(elf::ElfError error) : value_(std::move(error)) {}
    RuntimeError(driver::DriverError error) : value_(std::move(error)) {}

    static RuntimeError message(std::string text) { return RuntimeError(std::move(text)); }
    // A number that does not fit the narrower type it is converted to.
    static RuntimeError integer_conversion();

    const Value& value() const { return value_; }
    // The message text, or null when a library error is carried.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    // The carried library error of that type, or null.
    template <typename E>
    const E* library_error() const {
        return std::get_if<E>(&value_);
    }

    // The message shown to the user: the text, or the library error's display.
    std::string display() const;

    bool operator==(const RuntimeError&) const = default;

  private:
    explicit RuntimeError(std::string text) : value_(std::move(text)) {}

    Value value_;
};

template <typename T>
using Result = std::expected<T, RuntimeError>;

// The value as `To`, or the integer conversion error when it does not fit.
template <std::integral To, std::integral From>
Result<To> narrow(From value) {
    if (const std::optional<To> narrowed = checked_cast<To>(value))
        return *narrowed;
    return std::unexpected(RuntimeError::integer_conversion());
}

}  // namespace vuq::runtime
