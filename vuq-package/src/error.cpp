/*
 * Renders a PackageError as text in three ways. cause gives the underlying detail: the stored
 * text, a sentence naming the value for SchemaEnum, or nothing for Invalid. display adds a prefix
 * that names the kind. debug writes the kind's name with the text quoted.
 */
#include "vuq/package/error.hpp"

#include <fmt/format.h>

namespace vuq::package {

std::optional<std::string> PackageError::cause() const {
    switch (kind_) {
        case Kind::Capnp:
        case Kind::Io:
        case Kind::Utf8:
            return text_;
        case Kind::SchemaEnum:
            return fmt::format("Enum value or union discriminant {} was not present in the schema.",
                               enum_value_);
        case Kind::Invalid:
            return std::nullopt;
    }
    // Reached only when kind_ holds a value outside the listed enumerators.
    return std::nullopt;
}

std::string PackageError::display() const {
    switch (kind_) {
        case Kind::Capnp:
            return fmt::format("Cap'n Proto error: {}", text_);
        case Kind::Io:
            return fmt::format("I/O error: {}", text_);
        case Kind::Utf8:
            return fmt::format("invalid UTF-8 text: {}", text_);
        case Kind::SchemaEnum:
            // cause always returns a value for SchemaEnum, so dereferencing it here cannot be
            // empty.
            return fmt::format("unknown schema enum value: {}", *cause());
        case Kind::Invalid:
            return fmt::format("invalid package: {}", text_);
    }
    return {};
}

std::string PackageError::debug() const {
    switch (kind_) {
        case Kind::Capnp:
            // The {:?} specifier makes fmt quote and escape the text, so control bytes inside it
            // stay visible.
            return fmt::format("Capnp({:?})", text_);
        case Kind::Io:
            return fmt::format("Io({:?})", text_);
        case Kind::Utf8:
            return fmt::format("Utf8({:?})", text_);
        case Kind::SchemaEnum:
            return fmt::format("SchemaEnum({})", enum_value_);
        case Kind::Invalid:
            return fmt::format("Invalid({:?})", text_);
    }
    return {};
}

}  // namespace vuq::package
