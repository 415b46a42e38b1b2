// The simulated port: the cards of the process keyed by name, their
// descriptors (real ones, from memfd_create, so numbers never collide with real
// files) and register windows (PROT_NONE reservations, reached only through
// load32 and store32), and the process-wide virtual clock. Every call costs
// one access on the clock; a sleep only moves the clock.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>

#include "card_state.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim {
namespace {

// Read by `now` without the port's mutex, hence atomic; every card reads it through
// `virtual_clock`.
std::atomic<i64> g_clock_ns{0};

Nanoseconds virtual_clock() {
    return Nanoseconds{g_clock_ns.load(std::memory_order_relaxed)};
}

void advance(Nanoseconds duration) {
    // Zero and negative durations are ignored, so the clock never goes back.
    if (duration.count() > 0)
        g_clock_ns.fetch_add(duration.count(), std::memory_order_relaxed);
}

// A call that runs out of memory fails with ENOMEM, as a system call does.
// Each call does what needs memory before it changes anything, so that such a
// failure leaves everything as it was; only `close` releases first, as
// close(2) does whatever it reports.
template <typename Call>
auto as_system_call(decltype(std::declval<Call>()()) failed, Call call) {
    try {
        // Only `std::bad_alloc` becomes ENOMEM with `failed` returned; any other exception
        // propagates.
        return call();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return failed;
    }
}

// A node for a map of the port, allocated before the call changes anything
// and inserted once it may no longer fail.
template <typename Map>
typename Map::node_type spare_node() {
    // A one-element map with a default key is built and its node extracted; the caller sets the
    // key and value, and the later insert needs no allocation.
    Map spare;
    return spare.extract(spare.try_emplace(typename Map::key_type{}).first);
}

// Register accesses return values, not errors, so a misuse cannot go through errno and the process
// aborts instead.
[[noreturn]] void misuse(const char* what, const void* window, u32 offset) {
    std::fprintf(stderr, "vuq_sim: %s (window %p, offset 0x%x)\n", what, window, offset);
    std::abort();
}

}  // namespace

// Descriptors and windows point to each other by fd and address; `close` and `unmap` keep both
// links in step, and a window may outlive its descriptor.
struct CardPort::State {
    struct Descriptor {
        Card* card = nullptr;
        std::byte* window = nullptr;
    };
    struct Window {
        Card* card = nullptr;
        int fd = -1;  // -1 once its descriptor is closed
    };

    // Guards all three maps; mutable so the const counters can lock it.
    mutable std::mutex mutex;
    // `std::less<>` lets a `string_view` be looked up without building a string.
    std::map<std::string, std::unique_ptr<Card>, std::less<>> cards;
    std::map<int, Descriptor> descriptors;
    std::map<std::byte*, Window> windows;

    Card& card(std::string_view name) {
        // A card is created on the first use of its name and removed only by `forget`.
        auto found = cards.find(name);
        if (found == cards.end())
            found = cards
                        .emplace(std::string(name),
                                 std::make_unique<Card>(std::string(name), &virtual_clock))
                        .first;
        return *found->second;
    }

    // The open descriptor `fd`, or null with errno EBADF.
    Descriptor* descriptor(int fd) {
        const auto found = descriptors.find(fd);
        if (found == descriptors.end()) {
            errno = EBADF;
            return nullptr;
        }
        return &found->second;
    }

    Card& window_card(std::byte* window, u32 offset) {
        const auto found = windows.find(window);
        if (found == windows.end())
            misuse("register access outside a simulated card's window", window, offset);
        // The whole word must lie in the window: offset 2 or `kWindowBytes - 2` aborts.
        if (offset % 4 != 0 || offset > kWindowBytes - 4)
            misuse("register offset outside the window", window, offset);
        return *found->second.card;
    }
};

CardPort& CardPort::instance() {
    // Allocated and never deleted, so no destructor runs at process exit.
    static CardPort* port = new CardPort();
    return *port;
}

CardPort::CardPort() : state_(std::make_unique<State>()) {}
CardPort::~CardPort() = default;

int CardPort::open(const char* path, int flags) {
    std::lock_guard lock(state_->mutex);
    // The clock moves even for a call that then fails.
    advance(kAccessCost);
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return as_system_call(-1, [&] {
        // The driver reports only EINVAL for these, so the reason is a
        // warning: it shows under the default filter.
        auto name = parse_device_name(path);
        if (!name)
            VUQ_WARN("vuq_sim", "bad simulated device name", vuq::log::Field("path", path),
                     vuq::log::Field("error", name.error()));
        const bool flags_ok = flags == (O_RDWR | O_CLOEXEC);
        if (!flags_ok)
            VUQ_WARN("vuq_sim", "unexpected open flags for a simulated card",
                     vuq::log::Field("path", path),
                     vuq::log::display("flags", fmt::format("{:#x}", flags)));
        if (!name || !flags_ok) {
            errno = EINVAL;
            return -1;
        }
        // Taken before the card is made or changed, so a later out-of-memory failure cannot leave
        // a card attached without a descriptor.
        auto node = spare_node<decltype(state_->descriptors)>();
        Card& card = state_->card(name->card);
        if (const int error = card.attach_descriptor(name->options); error != 0) {
            errno = error;
            return -1;
        }
        const int fd = ::memfd_create("vuq-sim", MFD_CLOEXEC);
        if (fd < 0) {
            // errno is saved because `release_descriptor` may change it.
            const int error = errno;
            card.release_descriptor();
            errno = error;
            return -1;
        }
        node.key() = fd;
        node.mapped() = {&card, nullptr};
        state_->descriptors.insert(std::move(node));
        return fd;
    });
}

int CardPort::close(int fd) {
    std::lock_guard lock(state_->mutex);
    advance(kAccessCost);
    const State::Descriptor* descriptor = state_->descriptor(fd);
    if (descriptor == nullptr)
        return -1;
    Card& card = *descriptor->card;
    if (descriptor->window != nullptr) {
        if (const auto window = state_->windows.find(descriptor->window);
            window != state_->windows.end())
            window->second.fd = -1;
    }
    state_->descriptors.erase(fd);
    ::close(fd);
    const usize attached = card.release_descriptor();
    // If reporting runs out of memory, close returns -1 with ENOMEM although the descriptor is
    // already gone.
    return as_system_call(-1, [&] {
        card.report_release(attached);
        return 0;
    });
}

void* CardPort::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    std::lock_guard lock(state_->mutex);
    advance(kAccessCost);
    State::Descriptor* descriptor = state_->descriptor(fd);
    if (descriptor == nullptr)
        return MAP_FAILED;
    return as_system_call(MAP_FAILED, [&] {
        auto node = spare_node<decltype(state_->windows)>();
        // The Map fault is taken before the arguments are checked, so it fires even on a call that
        // would fail anyway.
        if (auto fault = descriptor->card->take_fault(FaultKind::Map)) {
            errno = fault->error;
            return MAP_FAILED;
        }
        if (length != kWindowBytes || offset != 0 || prot != (PROT_READ | PROT_WRITE) ||
            flags != MAP_SHARED) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // One window per descriptor.
        if (descriptor->window != nullptr) {
            errno = EBUSY;
            return MAP_FAILED;
        }
        // A PROT_NONE reservation: any direct access to it faults, so the window is reached only
        // through `load32` and `store32`.
        void* window = ::mmap(nullptr, kWindowBytes, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (window == MAP_FAILED) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        auto* bytes = static_cast<std::byte*>(window);
        descriptor->window = bytes;
        node.key() = bytes;
        node.mapped() = {descriptor->card, fd};
        state_->windows.insert(std::move(node));
        return window;
    });
}

int CardPort::unmap(void* address, std::size_t length) {
    std::lock_guard lock(state_->mutex);
    advance(kAccessCost);
    const auto found = state_->windows.find(static_cast<std::byte*>(address));
    // The address must be exactly a window's start and the length exactly `kWindowBytes`.
    if (found == state_->windows.end() || length != kWindowBytes) {
        errno = EINVAL;
        return -1;
    }
    if (found->second.fd >= 0) {
        if (const auto descriptor = state_->descriptors.find(found->second.fd);
            descriptor != state_->descriptors.end())
            descriptor->second.window = nullptr;
    }
    state_->windows.erase(found);
    ::munmap(address, kWindowBytes);
    return 0;
}

int CardPort::ioctl(int fd, unsigned long request, u64 argument) {
    std::lock_guard lock(state_->mutex);
    advance(kAccessCost);
    const State::Descriptor* descriptor = state_->descriptor(fd);
    if (descriptor == nullptr)
        return -1;
    // The card fails a call that runs out of memory with ENOMEM itself.
    const IoctlResult result = descriptor->card->ioctl(request, argument);
    // errno is set only on failure, from the error the card reports.
    if (result.result != 0)
        errno = result.error;
    return result.result;
}

u32 CardPort::load32(std::byte* window, u32 offset) {
    std::lock_guard lock(state_->mutex);
    advance(kAccessCost);
    return state_->window_card(window, offset).load(offset);
}

void CardPort::store32(std::byte* window, u32 offset, u32 value) {
    std::lock_guard lock(state_->mutex);
    advance(kAccessCost);
    state_->window_card(window, offset).store(offset, value);
}

Nanoseconds CardPort::now() {
    return virtual_clock();
}

void CardPort::sleep_for(Nanoseconds duration) {
    std::lock_guard lock(state_->mutex);
    advance(duration);
    // Every card gets a tick once the clock has moved, while the mutex is still held.
    for (auto& [name, card] : state_->cards)
        card->tick();
}

Card& CardPort::card(std::string_view name) {
    std::lock_guard lock(state_->mutex);
    return state_->card(name);
}

bool CardPort::forget(std::string_view name) {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->cards.find(name);
    // An unknown name counts as forgotten.
    if (found == state_->cards.end())
        return true;
    Card* card = found->second.get();
    if (card->is_open())
        return false;
    // Windows hold a raw pointer to their card, so a card still mapped, even through a closed
    // descriptor, is kept.
    for (const auto& [address, window] : state_->windows) {
        if (window.card == card)
            return false;
    }
    state_->cards.erase(found);
    return true;
}

usize CardPort::open_descriptors() const {
    std::lock_guard lock(state_->mutex);
    return state_->descriptors.size();
}

usize CardPort::mapped_windows() const {
    std::lock_guard lock(state_->mutex);
    return state_->windows.size();
}

}  // namespace vuq::sim
