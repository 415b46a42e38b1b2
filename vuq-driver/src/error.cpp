/*
 * DriverError holds one of four alternatives in a variant: an I/O failure with its operation and
 * error code, a text message that carries its own kind (Invalid or Timeout), a package error, or
 * an object-file error reported as Elf. kind() maps the variant's index to a Kind. message,
 * io_error and cause pull out per-alternative parts, and display and debug format them. The free
 * io_error builds an Io error from the current errno.
 */
#include "vuq/driver/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "vuq/support/system_error.hpp"

namespace vuq::driver {

// Ties each kind to the variant's alternative order: index 0 is Io, index 1 reports the kind
// stored in its Text, 2 is Package and any higher index is Elf.
DriverError::Kind DriverError::kind() const {
    switch (value_.index()) {
        case 0:
            return Kind::Io;
        case 1:
            return std::get<Text>(value_).kind;
        case 2:
            return Kind::Package;
        default:
            return Kind::Elf;
    }
}

// The static empty string lets a reference be returned for the package and object alternatives,
// which carry no message.
const std::string& DriverError::message() const {
    static const std::string none;
    if (const auto* io = std::get_if<IoFailure>(&value_))
        return io->operation;
    if (const auto* text = std::get_if<Text>(&value_))
        return text->message;
    return none;
}

std::optional<std::error_code> DriverError::io_error() const {
    if (const auto* io = std::get_if<IoFailure>(&value_))
        return io->source;
    return std::nullopt;
}

std::optional<std::string> DriverError::cause() const {
    if (const auto* io = std::get_if<IoFailure>(&value_))
        return system_error_text(io->source);
    if (const auto* package = package_error())
        return package->display();
    if (const auto* object = object_error())
        return object->message;
    return std::nullopt;
}

// For Io, Package and Elf this dereferences cause(), which returns a value for exactly those
// alternatives. The return after the switch covers a kind outside the enum.
std::string DriverError::display() const {
    switch (kind()) {
        case Kind::Io:
            return fmt::format("{}: {}", message(), *cause());
        case Kind::Invalid:
            return fmt::format("invalid device data: {}", message());
        case Kind::Timeout:
            return fmt::format("device timeout: {}", message());
        case Kind::Package:
            return fmt::format("package error: {}", *cause());
        case Kind::Elf:
            return fmt::format("ELF error: {}", *cause());
    }
    return {};
}

// {:?} prints the string quoted and escaped, so an Invalid error with message x prints
// Invalid("x").
std::string DriverError::debug() const {
    switch (kind()) {
        case Kind::Io: {
            const std::error_code source = *io_error();
            return fmt::format("Io {{ operation: {:?}, source: Os {{ code: {}, message: {:?} }} }}",
                               message(), source.value(), source.message());
        }
        case Kind::Invalid:
            return fmt::format("Invalid({:?})", message());
        case Kind::Timeout:
            return fmt::format("Timeout({:?})", message());
        case Kind::Package:
            return fmt::format("Package({})", package_error()->debug());
        case Kind::Elf:
            return fmt::format("Elf({:?})", object_error()->message);
    }
    return {};
}

std::string system_error_text(std::error_code error) {
    return vuq::system_error_text(error);
}

// errno is read on the first line, so the caller must build the error before any other call that
// can change errno.
DriverError io_error(std::string_view operation) {
    const int code = errno;
    return DriverError::io(std::string(operation), std::error_code(code, std::system_category()));
}

}  // namespace vuq::driver
