#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vuq/support/types.hpp"

namespace vuq::package {

// The one error of the package library. Variants in tag order. The first four
// carry the error of a library the package code relies on (its text is that
// library's); Invalid carries the message of a broken package rule.
class PackageError {
  public:
    enum class Kind : u8 {
        Capnp,       // the message reader or writer failed (encoding, decoding, framing)
        Io,          // reading, writing or compression failed
        Utf8,        // a stored text is not UTF-8
        SchemaEnum,  // a stored enumerator the schema does not define (payload: its value)
        Invalid,     // a package rule failed (text: the rule's message)
    };

    static PackageError capnp(std::string text) { return {Kind::Capnp, std::move(text), 0}; }
    // The message reader or writer failed because reading or writing its
    // stream failed with `os_error` (an errno).
    static PackageError capnp(std::string text, int os_error) {
        return {Kind::Capnp, std::move(text), 0, os_error};
    }
    static PackageError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
    static PackageError utf8(std::string text) { return {Kind::Utf8, std::move(text), 0}; }
    static PackageError schema_enum(u16 value) { return {Kind::SchemaEnum, {}, value}; }
    static PackageError invalid(std::string message) {
        return {Kind::Invalid, std::move(message), 0};
    }

    Kind kind() const { return kind_; }
    // The carried text of Capnp, Io and Utf8, and the message of Invalid.
    const std::string& text() const { return text_; }
    // The raw enumerator value of SchemaEnum.
    u16 enum_value() const { return enum_value_; }
    // The errno of a failed read or write of the stream, so that a caller
    // can name the file and the failure in its own words.
    std::optional<int> os_error() const {
        return os_error_ != 0 ? std::optional<int>(os_error_) : std::nullopt;
    }

    // The text of the carried error: what the message reader, the I/O or
    // compression facility or the UTF-8 check reported, or for SchemaEnum
    // "Enum value or union discriminant 2 was not present in the schema.";
    // nothing for Invalid, whose message is its own.
    std::optional<std::string> cause() const;

    // The message shown to the user, e.g. "invalid package: application has no tiles".
    std::string display() const;
    // The variant and its payload, e.g. Invalid("application has no tiles") or SchemaEnum(2).
    std::string debug() const;

    bool operator==(const PackageError&) const = default;

  private:
    PackageError(Kind kind, std::string text, u16 enum_value, int os_error = 0)
        : kind_(kind), text_(std::move(text)), enum_value_(enum_value), os_error_(os_error) {}

    Kind kind_;
    std::string text_;
    u16 enum_value_;
    int os_error_;
};

template <typename T>
using Result = std::expected<T, PackageError>;

}  // namespace vuq::package
