/*
 * Renders an ElfError as text in two forms: display gives a readable line prefixed by the error's
 * kind, and debug gives a tagged form such as Object("...").
 */
#include "vuq/elf/error.hpp"

#include <fmt/format.h>

namespace vuq::elf {

std::string ElfError::display() const {
    switch (kind_) {
        case Kind::Io:
            // An Io error carrying its own message shows that message; otherwise it shows the
            // system error code's text.
            return fmt::format("I/O error: {}",
                               text_.message.empty() ? io_.message() : text_.message);
        case Kind::Object:
            return fmt::format("object error: {}", text_.message);
        case Kind::Json:
            return fmt::format("JSON error: {}", text_.message);
        case Kind::Tool:
            return fmt::format("tool failed: {}", text_.message);
        case Kind::Link:
            return fmt::format("link error: {}", text_.message);
    }
    // Reached only if kind_ holds a value outside the enumeration; the result is then an empty
    // string.
    return {};
}

std::string ElfError::debug() const {
    switch (kind_) {
        case Kind::Io:
            if (!text_.message.empty())
                return fmt::format("Io(\"{}\")", text_.message);
            // Doubled braces are fmt's escape for literal braces, giving for example Io(Os { code:
            // 2, message: "..." }).
            return fmt::format("Io(Os {{ code: {}, message: \"{}\" }})", io_.value(),
                               io_.message());
        case Kind::Object:
            return fmt::format("Object(\"{}\")", text_.message);
        case Kind::Json:
            return fmt::format("Json(\"{}\")", text_.message);
        case Kind::Tool:
            return fmt::format("Tool(\"{}\")", text_.message);
        case Kind::Link:
            return fmt::format("Link(\"{}\")", text_.message);
    }
    return {};
}

}  // namespace vuq::elf
