#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "vuq/elf/object.hpp"
#include "vuq/support/types.hpp"

namespace vuq::elf {

// The one error of the toolchain library. Variants in tag order; `Io` and
// `Object` keep the failure they wrap as their cause.
class ElfError {
  public:
    enum class Kind : u8 {
        Io,      // a system I/O operation failed (payload: its error code, and
                 // a text when the code alone does not say enough)
        Object,  // the ELF reader rejected an object (payload: its error)
        Json,    // a JSON reader error; nothing produces it
        Tool,    // an SDK tool ended badly (payload: text)
        Link,    // the object check or the linker refused (payload: text)
    };

    static ElfError io(std::error_code error) { return {Kind::Io, error, {}}; }
    // An `Io` from an errno value.
    static ElfError io_errno(int code) { return io(std::error_code(code, std::system_category())); }
    // An `Io` shown with `text` instead of the error code's own message.
    static ElfError io_message(std::error_code error, std::string text) {
        return {Kind::Io, error, ObjectError{std::move(text)}};
    }
    static ElfError object(ObjectError error) { return {Kind::Object, {}, std::move(error)}; }
    static ElfError json(std::string text) {
        return {Kind::Json, {}, ObjectError{std::move(text)}};
    }
    static ElfError tool(std::string text) {
        return {Kind::Tool, {}, ObjectError{std::move(text)}};
    }
    static ElfError link(std::string text) {
        return {Kind::Link, {}, ObjectError{std::move(text)}};
    }

    Kind kind() const { return kind_; }
    // The system error of an `Io`.
    std::error_code io_error() const { return io_; }
    // The reader error of an `Object`.
    const ObjectError& object_error() const { return text_; }
    // The text of a `Json`, `Tool` or `Link`, the reader's text of an `Object`,
    // the text of an `Io` made by `io_message` (empty for other `Io`s).
    const std::string& message() const { return text_.message; }

    // The message shown to the user, e.g. "link error: duplicate symbol foo".
    std::string display() const;
    // The variant and its payload, e.g. Tool("qubc exited with exit status: 1");
    // an `Io` with a text shows the text, e.g. Io("k.o: more than ...").
    std::string debug() const;

    bool operator==(const ElfError&) const = default;

  private:
    ElfError(Kind kind, std::error_code io, ObjectError text)
        : kind_(kind), io_(io), text_(std::move(text)) {}

    Kind kind_;
    std::error_code io_;
    ObjectError text_;
};

template <typename T>
using Result = std::expected<T, ElfError>;

}  // namespace vuq::elf
