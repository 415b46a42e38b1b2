#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vuq/elf/object.hpp"
#include "vuq/package/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {

// The one error of the driver library. Variants in tag order. `Package` and
// `Elf` carry the package library's error and the ELF reader's error unchanged
// and are built implicitly from them, so those errors pass through `VUQ_TRY`.
class DriverError {
  public:
    enum class Kind : u8 {
        Io,       // a system call failed (operation text and system error)
        Invalid,  // bad input or unexpected device data (message)
        Timeout,  // a wait ran past its deadline (message)
        Package,  // the package library's error
        Elf,      // the ELF object reader's error
    };

    static DriverError io(std::string operation, std::error_code source) {
        return DriverError(IoFailure{std::move(operation), source});
    }
    static DriverError invalid(std::string message) {
        return DriverError(Text{Kind::Invalid, std::move(message)});
    }
    static DriverError timeout(std::string message) {
        return DriverError(Text{Kind::Timeout, std::move(message)});
    }
    DriverError(package::PackageError error) : value_(std::move(error)) {}
    DriverError(elf::ObjectError error) : value_(std::move(error)) {}

    Kind kind() const;

    // The operation text of an `Io`, the message of an `Invalid` or `Timeout`;
    // empty for the carried errors.
    const std::string& message() const;
    // The system error of an `Io`.
    std::optional<std::error_code> io_error() const;
    const package::PackageError* package_error() const {
        return std::get_if<package::PackageError>(&value_);
    }
    const elf::ObjectError* object_error() const { return std::get_if<elf::ObjectError>(&value_); }

    // The display text of the error this one wraps: the system error
    // ("No such file or directory (os error 2)"), the package error or the
    // reader error; nothing for `Invalid` and `Timeout`.
    std::optional<std::string> cause() const;

    // The message shown to the user, e.g. "device timeout: hardware autoloader".
    std::string display() const;
    // The variant and its payload, e.g. Timeout("hardware autoloader") or
    // Io { operation: "open VUQ device", source: Os { code: 2, message: "No such file or directory"
    // } }.
    std::string debug() const;

    bool operator==(const DriverError&) const = default;

  private:
    struct IoFailure {
        std::string operation;
        std::error_code source;
        bool operator==(const IoFailure&) const = default;
    };
    struct Text {
        Kind kind;
        std::string message;
        bool operator==(const Text&) const = default;
    };

    explicit DriverError(IoFailure io) : value_(std::move(io)) {}
    explicit DriverError(Text text) : value_(std::move(text)) {}

    std::variant<IoFailure, Text, package::PackageError, elf::ObjectError> value_;
};

template <typename T>
using Result = std::expected<T, DriverError>;

// A system error as it is shown: "No such file or directory (os error 2)".
std::string system_error_text(std::error_code error);

// `Io` with `operation` and the thread's last system error (errno). Build it
// right after the failing call, before anything else can change errno.
DriverError io_error(std::string_view operation);

}  // namespace vuq::driver
