#include "message_io.hpp"

#include <capnp/serialize.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::package {
namespace {

// The message library refuses more segments than this anyway.
constexpr u64 max_segments = 512;
// Words read from the file at a time.
constexpr usize read_chunk_words = 128 * 1024;
// Decoding a well-formed message visits each word about once; lists of empty
// structs are charged one word per element. The limit leaves room for the
// first and stops a small file from claiming a huge number of records.
constexpr u64 traversal_words_per_word = 4;
constexpr u64 traversal_slack_words = 1024;
constexpr int nesting_limit = 64;

std::unexpected<PackageError> framing_error(std::string text) {
    return std::unexpected(PackageError::capnp(std::move(text)));
}

// Fills `bytes` from `fd`; Capnp when the file ends first or cannot be read,
// with the errno of a failed read.
Result<void> read_exact(int fd, u8* bytes, usize length) {
    while (length > 0) {
        const ssize_t n = ::read(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            return std::unexpected(
                PackageError::capnp(std::string("read failed: ") + std::strerror(error), error));
        }
        if (n == 0)
            return framing_error("premature end of message");
        bytes += n;
        length -= static_cast<usize>(n);
    }
    return {};
}

// The whole words a regular file still holds past its position; nothing is
// known of other sources.
u64 words_left_in_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at >= st.st_size)
        return 0;
    return static_cast<u64>(st.st_size - at) / 8;
}

// Appends `count` words read from `fd` to `words`. Room for as many of them
// as a regular file holds is made at once: a buffer grown as it fills would
// hold its old and new copies at once, twice a large message.
Result<void> append_words(int fd, std::vector<u64>& words, u64 count) {
    words.reserve(words.size() + static_cast<usize>(std::min(count, words_left_in_file(fd))));
    while (count > 0) {
        const usize chunk = static_cast<usize>(std::min<u64>(count, read_chunk_words));
        const usize at = words.size();
        words.resize(at + chunk);
        VUQ_TRY(read_exact(fd, reinterpret_cast<u8*>(words.data() + at), chunk * 8));
        count -= chunk;
    }
    return {};
}

// The message library's stream to a descriptor, which keeps the errno of a
// failed write: the failure is then told as the system's own, not as the
// library's text about its internals.
class DescriptorStream final : public kj::OutputStream {
  public:
    explicit DescriptorStream(int fd) : fd_(fd) {}

    int error() const { return error_; }

    void write(const void* buffer, size_t size) override {
        const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
        write(kj::arrayPtr(&piece, 1));
    }

    // Every piece in as few calls as the system takes, resumed after a
    // partial write.
    void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        std::vector<iovec> left;
        left.reserve(pieces.size());
        for (const auto& piece : pieces) {
            if (piece.size() > 0)
                left.push_back({const_cast<kj::byte*>(piece.begin()), piece.size()});
        }
        for (usize at = 0; at < left.size();) {
            const int count = static_cast<int>(std::min<usize>(left.size() - at, IOV_MAX));
            ssize_t written = ::writev(fd_, left.data() + at, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // Nothing written of a piece that is not empty: no progress.
                error_ = written < 0 ? errno : EIO;
                KJ_FAIL_SYSCALL("writev", error_);
            }
            for (; at < left.size() && static_cast<usize>(written) >= left[at].iov_len; ++at)
                written -= static_cast<ssize_t>(left[at].iov_len);
            if (at < left.size()) {
                left[at].iov_base = static_cast<kj::byte*>(left[at].iov_base) + written;
                left[at].iov_len -= static_cast<usize>(written);
            }
        }
    }

  private:
    int fd_;
    int error_ = 0;
};

}  // namespace

Result<ReadMessage> ReadMessage::from_fd(int fd, u64 max_bytes) {
    u8 first[4];
    VUQ_TRY(read_exact(fd, first, 4));
    const u64 segments = u64{load_le32(first, 0)} + 1;
    if (segments > max_segments)
        return framing_error("message has too many segments");

    // The table is the count and one size per segment, padded to whole words.
    const u64 table_words = (segments + 2) / 2;
    std::vector<u64> words(static_cast<usize>(table_words), 0);
    u8* table = reinterpret_cast<u8*>(words.data());
    std::memcpy(table, first, 4);
    VUQ_TRY(read_exact(fd, table + 4, static_cast<usize>(table_words * 8 - 4)));
    u64 total = 0;
    for (u64 i = 0; i < segments; ++i) {
        total += load_le32({table, static_cast<usize>(table_words * 8)}, 4 + 4 * i);
    }
    // At most 512 sizes below 2^32 each: the sum stays far inside 64 bits.
    const u64 message_bytes = (table_words + total) * 8;
    if (message_bytes > max_bytes)
        return framing_error(fmt::format("message of {} bytes is more than the {} bytes allowed",
                                         message_bytes, max_bytes));
    VUQ_TRY(append_words(fd, words, total));
    return guard_capnp([&]() -> Result<ReadMessage> { return ReadMessage(std::move(words)); });
}

capnp::ReaderOptions capnp_reader_options(usize message_words) {
    capnp::ReaderOptions options;
    options.traversalLimitInWords =
        traversal_words_per_word * u64{message_words} + traversal_slack_words;
    options.nestingLimit = nesting_limit;
    return options;
}

ReadMessage::ReadMessage(std::vector<u64> words)
    : words_(std::move(words)), reader_(fresh_reader()) {}

std::unique_ptr<capnp::FlatArrayMessageReader> ReadMessage::fresh_reader(bool limited) const {
    const kj::ArrayPtr<const capnp::word> flat(reinterpret_cast<const capnp::word*>(words_.data()),
                                               words_.size());
    capnp::ReaderOptions options = capnp_reader_options(words_.size());
    if (!limited)
        options.traversalLimitInWords = std::numeric_limits<u64>::max();
    return std::make_unique<capnp::FlatArrayMessageReader>(flat, options);
}

Result<void> write_message(int fd, capnp::MessageBuilder& message) {
    DescriptorStream stream(fd);
    auto written = guard_capnp([&]() -> Result<void> {
        capnp::writeMessage(stream, message);
        return {};
    });
    if (!written && stream.error() != 0)
        return std::unexpected(PackageError::capnp(written.error().text(), stream.error()));
    return written;
}

HeapMessageBuilder::~HeapMessageBuilder() noexcept(false) {
    for (void* segment : segments_)
        std::free(segment);
}

kj::ArrayPtr<capnp::word> HeapMessageBuilder::allocateSegment(unsigned minimum_size) {
    // The largest segment a message can frame, as the library has it.
    constexpr unsigned max_segment_words = (1u << 29) - 1;
    if (minimum_size > max_segment_words)
        throw std::bad_alloc();
    const unsigned size = std::max(minimum_size, next_size_);
    // Room for its record first: once allocated, the segment is never lost.
    segments_.reserve(segments_.size() + 1);
    void* segment = std::calloc(size, sizeof(capnp::word));
    if (segment == nullptr)
        throw std::bad_alloc();
    segments_.push_back(segment);
    // After the first segment, the next one is as large as all so far.
    if (segments_.size() == 1)
        next_size_ = size;
    else
        next_size_ = size <= max_segment_words - next_size_ ? next_size_ + size : max_segment_words;
    return {static_cast<capnp::word*>(segment), size};
}

unsigned list_size(usize size) {
    const auto narrowed = checked_cast<unsigned>(size);
    KJ_REQUIRE(narrowed.has_value(), "list is too long for the message", size);
    return *narrowed;
}

}  // namespace vuq::package
