// The global allocation functions of the allocation-failure test's build of
// the program. From the start of `main` on (the build links with
// --wrap=main), they count every allocation, those of the program's own
// thread apart from those of every other thread (the simulated card's
// workers), and fail one chosen allocation: the throwing forms throw
// std::bad_alloc, the nothrow forms give nullptr, as when memory runs out.
// Allocations of static initialisation come before anything could catch
// their failure, so they are neither counted nor failed.
//
//   VUQ_TEST_FAIL_ALLOCATION=main:N   fail the N-th allocation (from 1) of
//                            card:N   the program's thread, or of the others
//   VUQ_TEST_ALLOCATION_COUNTS=PATH   at exit, write "MAIN CARD FAILED\n"
//                                     there, FAILED 1 when one was failed
//
// Nothing here allocates: the settings are read with getenv and strtoull,
// the counts written with snprintf and write.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vuq/support/replaced_new.hpp"

namespace {

enum class Side { None, Main, Card };

struct Setting {
    Side side = Side::None;
    std::uint64_t count = 0;
};

Setting read_setting() {
    const char* text = std::getenv("VUQ_TEST_FAIL_ALLOCATION");
    if (text == nullptr)
        return {};
    Setting setting;
    if (std::strncmp(text, "main:", 5) == 0)
        setting.side = Side::Main;
    else if (std::strncmp(text, "card:", 5) == 0)
        setting.side = Side::Card;
    else
        return {};
    setting.count = std::strtoull(text + 5, nullptr, 10);
    return setting;
}

const Setting& setting() {
    static const Setting read = read_setting();
    return read;
}

std::atomic<bool> main_started{false};
std::atomic<bool> failed{false};
std::atomic<std::uint64_t> main_allocations{0};
std::atomic<std::uint64_t> card_allocations{0};
// Whether the calling thread is the program's own: -1 until first asked.
thread_local int on_main_thread = -1;

bool fails() {
    if (!main_started.load(std::memory_order_relaxed))
        return false;
    const Setting& chosen = setting();
    if (on_main_thread < 0)
        on_main_thread = ::gettid() == ::getpid() ? 1 : 0;
    const bool fail = on_main_thread == 1
                          ? ++main_allocations == chosen.count && chosen.side == Side::Main
                          : ++card_allocations == chosen.count && chosen.side == Side::Card;
    if (fail)
        failed = true;
    return fail;
}

struct CountReport {
    ~CountReport() {
        const char* path = std::getenv("VUQ_TEST_ALLOCATION_COUNTS");
        if (path == nullptr)
            return;
        char text[64];
        const int length = std::snprintf(text, sizeof text, "%llu %llu %d\n",
                                         static_cast<unsigned long long>(main_allocations.load()),
                                         static_cast<unsigned long long>(card_allocations.load()),
                                         failed.load() ? 1 : 0);
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        if (::write(fd, text, static_cast<std::size_t>(length)) != length)
            std::fprintf(stderr, "failing allocator: could not write the counts\n");
        ::close(fd);
    }
} count_report;

}  // namespace

extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp) {
    main_started = true;
    return __real_main(argc, argv, envp);
}

void* vuq::replaced_allocate(std::size_t size, std::size_t alignment) noexcept {
    if (fails())
        return nullptr;
    return malloc_aligned(size, alignment);
}
