#pragma once

// Text written to a descriptor through a buffer, so that a large document
// goes out in big writes without being held whole. The first write that
// fails is kept and everything after it is dropped, so a writer can go on
// without checking every piece and learn of the failure once, at the end or
// whenever it asks.

#include <expected>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vuq/support/types.hpp"

namespace vuq::profile {

class TextSink {
  public:
    // Writes to `fd`, which stays the caller's.
    explicit TextSink(int fd);
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    void append(std::string_view text) {
        buffer_.append(text);
        flush_when_full();
    }

    template <typename... Args>
    void format(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        flush_when_full();
    }

    // Whether a write has failed; nothing more reaches the descriptor then.
    bool failed() const { return error_ != 0; }

    // Writes out what is buffered; the errno of the first failed write.
    std::expected<void, int> flush();

  private:
    void flush_when_full() {
        if (buffer_.size() >= flush_bytes)
            (void)flush();
    }

    static constexpr usize flush_bytes = usize{1} << 20;

    int fd_;
    std::string buffer_;
    int error_ = 0;
};

}  // namespace vuq::profile
