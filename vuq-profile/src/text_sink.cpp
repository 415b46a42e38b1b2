/*
 * Buffers text for a file descriptor; flush writes it all out, retrying interrupted writes, and
 * keeps the first error, which every later flush returns.
 */
#include "vuq/profile/text_sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace vuq::profile {

TextSink::TextSink(int fd) : fd_(fd) {
    buffer_.reserve(flush_bytes + flush_bytes / 4);
}

std::expected<void, int> TextSink::flush() {
    usize done = 0;
    while (error_ == 0 && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of no bytes counts as EIO, so the loop ends.
        if (n <= 0)
            error_ = n < 0 ? errno : EIO;
        else
            done += static_cast<usize>(n);
    }
    buffer_.clear();
    if (error_ != 0)
        return std::unexpected(error_);
    return {};
}

}  // namespace vuq::profile
