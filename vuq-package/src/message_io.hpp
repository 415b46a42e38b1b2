#pragma once

// Cap'n Proto messages in the standard unpacked stream framing, moved between
// files and memory so that neither a hostile file nor a failing stream can do
// more than produce a PackageError.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vuq/package/error.hpp"
#include "vuq/support/try.hpp"

namespace vuq::package {

// Options of the package reader for a message of `message_words` words. The
// nesting limit guards the stack. The traversal limit grows with the message:
// a well-formed message is decoded well within it, while a small file cannot
// claim a huge number of records (lists of empty structs cost no words).
capnp::ReaderOptions capnp_reader_options(usize message_words);

// A message text viewing `value`; the builder copies it.
inline capnp::Text::Reader capnp_text(const std::string& value) {
    return {value.data(), value.size()};
}

// Message data viewing `bytes`; the builder copies it.
inline capnp::Data::Reader as_data(std::span<const u8> bytes) {
    return {bytes.data(), bytes.size()};
}

// Runs `body`, turning an exception of the message library into Capnp. Every
// accessor of a malformed message throws, so every use of a reader or builder
// goes through here.
template <typename F>
auto guard_capnp(F&& body) -> std::invoke_result_t<F> {
    try {
        return body();
    } catch (const kj::Exception& e) {
        return std::unexpected(PackageError::capnp(e.getDescription().cStr()));
    }
}

// Runs `body`, turning memory that runs out into Io "Cannot allocate memory":
// a message of any size is read or built from sizes that outside input sets.
template <typename F>
auto guard_memory(F&& body) -> std::invoke_result_t<F> {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return std::unexpected(PackageError::io(std::strerror(ENOMEM)));
    }
}

// A message builder whose segments come from calloc, in the sizes the
// library's own MallocMessageBuilder gives them (1024 words first, then as
// many as all before), so that a message comes out the same. A segment that
// cannot be allocated throws std::bad_alloc like any allocation, instead of
// the library's error that shows its own source; and, unlike the library's
// builder, which allocates the record of a later segment after the segment,
// this one loses no segment when that record cannot be allocated.
class HeapMessageBuilder final : public capnp::MessageBuilder {
  public:
    HeapMessageBuilder() = default;
    HeapMessageBuilder(const HeapMessageBuilder&) = delete;
    HeapMessageBuilder& operator=(const HeapMessageBuilder&) = delete;
    ~HeapMessageBuilder() noexcept(false) override;

    kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_size) override;

  private:
    std::vector<void*> segments_;
    unsigned next_size_ = capnp::SUGGESTED_FIRST_SEGMENT_WORDS;
};

// One message read from a file descriptor.
class ReadMessage {
  public:
    // Reads exactly one framed message: the segment table, then the segments.
    // Memory grows only with bytes actually read, so a segment table that
    // claims more than the file holds costs nothing before it fails, and one
    // that claims more than `max_bytes` in all fails before its segments are read.
    static Result<ReadMessage> from_fd(int fd, u64 max_bytes);

    ReadMessage(ReadMessage&&) = default;

    template <typename Root>
    typename Root::Reader root() {
        return reader_->getRoot<Root>();
    }

    // A reader of its own over the same words, with limits of its own: the
    // traversal limit is spent by reading, so each further pass over a
    // message that was read whole once takes a fresh reader. Without a
    // traversal limit (`limited` false) for passes over what a pass within
    // it has walked and checked already: such a pass reads what a caller
    // asks for, as often as it asks.
    std::unique_ptr<capnp::FlatArrayMessageReader> fresh_reader(bool limited = true) const;

  private:
    explicit ReadMessage(std::vector<u64> words);

    std::vector<u64> words_;
    std::unique_ptr<capnp::FlatArrayMessageReader> reader_;  // reads words_
};

// Writes the whole message in one pass; Capnp on any failure of the stream,
// with the errno of a failed write.
Result<void> write_message(int fd, capnp::MessageBuilder& message);

// Writes whole the message whose root `build` fills: the builder runs under
// `guard_capnp`, the build and the write under `guard_memory`. Gives what
// `build` gave (a Result), or the first failure.
template <typename Root, typename Build>
auto write_built_message(int fd, Build&& build)
    -> std::invoke_result_t<Build, typename Root::Builder> {
    return guard_memory([&]() -> std::invoke_result_t<Build, typename Root::Builder> {
        HeapMessageBuilder message;
        auto built = guard_capnp([&] { return build(message.initRoot<Root>()); });
        if (!built)
            return built;
        VUQ_TRY(write_message(fd, message));
        return built;
    });
}

// Narrows a list length for the message; a length the message cannot carry
// fails like any other encoding limit of the message library.
unsigned list_size(usize size);

}  // namespace vuq::package
