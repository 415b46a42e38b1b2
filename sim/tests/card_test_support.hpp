#pragma once

// A card of its own for each test, reached through the simulated port the way
// the driver reaches it: open, map, ioctls, register loads and stores.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vuq/sim/card.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim::testing {

inline constexpr unsigned long kAttachVuq = 0xC008ED0A;
inline constexpr unsigned long kSetVuqId = 0xC008ED0E;
inline constexpr unsigned long kStopMonitoring = 0xED22;
inline constexpr unsigned long kMailbox = 0xC008ED1F;
inline constexpr unsigned long kStartMonitoring = 0xED23;
inline constexpr unsigned long kAccumulateErrors = 0xED24;
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;
inline constexpr unsigned long kSecondaryId = 0x4008ED2F;
inline constexpr unsigned long kAttachBuffer = 0xC008ED0B;
inline constexpr unsigned long kDetachBuffer = 0xC008ED0C;
inline constexpr unsigned long kDetachAll = 0xED12;

inline constexpr u32 kAutoloaderControl = 0x2068;
inline constexpr u32 kAutoloaderDescriptor = 0x206C;
inline constexpr u32 kAutoloaderData = 0x2070;
inline constexpr u32 kCcsr = 0x2000;
inline constexpr u32 kHostAttachControl = 0x3044;

inline u32 debug_register(u32 tile, u32 reg) {
    return 0x30000 + tile * 0x40 + reg * 4;
}

inline u32 xb_register(u32 instance) {
    return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

// The stand-in configuration image's records, in order (the HSP ones left out,
// as the replay leaves them out).
inline std::vector<std::pair<u32, u32>> stand_in_configuration() {
    std::vector<std::pair<u32, u32>> records{
        {0x1000, 0x56514331}, {0x1004, 1472}, {0x1008, 1'500'000'000}, {0x2000, 0x403}};
    for (u32 i = 0; i < 16; ++i)
        records.emplace_back(xb_register(i), i < 8 ? 0x2 : 0x0020820A);
    records.emplace_back(0x3044, 0x800);
    return records;
}

struct AttachRecord {
    u32 index = 0;
    u32 size = 0;
    u64 address = 0;
};

// A page-aligned, mapped host buffer of its own.
class HostPages {
  public:
    explicit HostPages(usize bytes) : size_(bytes) {
        data_ = static_cast<u8*>(
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(data_, MAP_FAILED);
    }
    ~HostPages() { ::munmap(data_, size_); }
    HostPages(const HostPages&) = delete;
    HostPages& operator=(const HostPages&) = delete;
    u8* data() const { return data_; }
    usize size() const { return size_; }

  private:
    u8* data_ = nullptr;
    usize size_ = 0;
};

// Tile programs for the tests, in words of the device language.
namespace words {
inline constexpr u32 kSync3 = 0x41800003;  // internal barrier
inline constexpr u32 kSync7 = 0x41800007;  // host point
inline constexpr u32 kTrap0 = 0x42000000;
inline u32 setzi(u32 reg, u32 value) {
    return 0x19000000 | reg << 20 | value;
}
// st32 mS, mB, m15, 0
inline u32 st32(u32 source, u32 base) {
    return 0x4F000000 | source << 16 | base << 20 | 15u << 12;
}
}  // namespace words

inline constexpr u32 kCompletionWord = 0x4c800;

// What the device runtime does, cut to its synchronisation: the initial
// barrier, host point 0, the open and close points of `phases` host phases,
// the final barrier, then 1 in the completion word and the completion trap.
inline std::vector<u32> runtime_program(u32 phases) {
    std::vector<u32> program{words::kSync3, words::kSync7};
    for (u32 i = 0; i < phases; ++i) {
        program.push_back(words::kSync7);
        program.push_back(words::kSync7);
    }
    program.insert(program.end(), {words::kSync3, words::setzi(0, kCompletionWord),
                                   words::setzi(1, 1), words::st32(1, 0), words::kTrap0});
    return program;
}

inline std::vector<u8> program_bytes(const std::vector<u32>& program) {
    std::vector<u8> bytes;
    for (u32 word : program) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<u8>(word >> (8 * i)));
    }
    return bytes;
}

inline void put32(u8* at, u32 value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<u8>(value >> (8 * i));
}

// Lays out one loader batch in `transport`: the slot table, then every
// image's 1024-byte frames back to back, zeros elsewhere.
inline void frame_batch(HostPages& transport,
                        const std::vector<std::pair<u32, std::vector<u8>>>& images) {
    u8* t = transport.data();
    std::fill(t, t + transport.size(), 0);
    u64 offset = 4096;
    for (usize s = 0; s < images.size(); ++s) {
        const auto& [tile, image] = images[s];
        const u32 frames = static_cast<u32>(std::max<usize>(1, (image.size() + 991) / 992));
        put32(t + 8 * s, static_cast<u32>(offset));
        put32(t + 8 * s + 4, frames);
        for (u32 k = 0; k < frames; ++k) {
            u8* frame = t + offset + 1024 * k;
            put32(frame, k);
            put32(frame + 4, tile);
            put32(frame + 8, k + 1 == frames ? 0x08000000 : 0);
            const usize begin = 992 * k;
            const usize end = std::min(image.size(), begin + 992);
            if (begin < end)
                std::copy(image.begin() + begin, image.begin() + end, frame + 16);
            std::fill(frame + 1008, frame + 1024, 0xFF);
        }
        offset += 1024 * frames;
    }
}

class CardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name_) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                c = '_';
        }
        port().forget(name_);
    }

    void TearDown() override {
        close_card();
        EXPECT_TRUE(port().forget(name_));
    }

    static CardPort& port() { return CardPort::instance(); }
    Card& card() { return port().card(name_); }
    std::string path(std::string_view options = {}) const {
        return "sim:" + name_ + (options.empty() ? "" : "?" + std::string(options));
    }

    // Opens and maps the card, attaches the descriptor ("attach VUQ", "set VUQ
    // ID") and, unless told otherwise, resets it as the driver does.
    void open_card(std::string_view options = {}, bool initialize = true) {
        fd_ = port().open(path(options).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << "errno " << errno;
        void* window = port().map(kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(window, MAP_FAILED);
        window_ = static_cast<std::byte*>(window);
        ASSERT_EQ(ioctl(kAttachVuq, 0), 0);
        ASSERT_EQ(ioctl(kSetVuqId, 0), 0);
        if (initialize)
            reset_card();
    }

    void reset_card() {
        ASSERT_EQ(ioctl(kStopMonitoring, 0), 0);
        ASSERT_EQ(mailbox({0x4078020E, 0, 0, 0, 0})[0], 0x40780000u);
        ASSERT_EQ(ioctl(kStartMonitoring, 0), 0);
        ASSERT_EQ(ioctl(kAccumulateErrors, 0), 0);
        ASSERT_EQ(ioctl(kNotifyReset, 0), 0);
        const u64 secondary = 0;
        ASSERT_EQ(ioctl(kSecondaryId, reinterpret_cast<std::uintptr_t>(&secondary)), 0);
    }

    // The configuration replay: every record but the marks, then both marks
    // cleared.
    void configure() {
        for (const auto& [offset, value] : stand_in_configuration())
            store(offset, value);
        store(kGs1, 0);
        EXPECT_EQ(load(kGs1), 0u);
        store(kGs2, 0);
        EXPECT_EQ(load(kGs2), 0u);
    }

    void close_card() {
        if (window_ != nullptr) {
            EXPECT_EQ(port().unmap(window_, kWindowBytes), 0);
        }
        if (fd_ >= 0) {
            EXPECT_EQ(port().close(fd_), 0);
        }
        window_ = nullptr;
        fd_ = -1;
    }

    std::array<u32, 5> mailbox(std::array<u32, 5> request, int* result = nullptr) {
        std::array<u32, 5> response{};
        const std::array<u64, 2> argument{reinterpret_cast<std::uintptr_t>(request.data()),
                                          reinterpret_cast<std::uintptr_t>(response.data())};
        const int r = ioctl(kMailbox, reinterpret_cast<std::uintptr_t>(argument.data()));
        if (result != nullptr)
            *result = r;
        return response;
    }

    int ioctl(unsigned long request, u64 argument) { return port().ioctl(fd_, request, argument); }
    // The errno of a failing ioctl, 0 for success.
    int ioctl_error(unsigned long request, u64 argument) {
        errno = 0;
        return ioctl(request, argument) == 0 ? 0 : errno;
    }
    int attach(u32 index, const void* address, u32 size) {
        AttachRecord record{index, size, reinterpret_cast<std::uintptr_t>(address)};
        return ioctl_error(kAttachBuffer, reinterpret_cast<std::uintptr_t>(&record));
    }

    u32 load(u32 offset) { return port().load32(window_, offset); }
    void store(u32 offset, u32 value) { port().store32(window_, offset, value); }
    Nanoseconds now() { return port().now(); }
    void sleep(Nanoseconds duration) { port().sleep_for(duration); }

    // Polls `offset` until (value & mask) == expected, sleeping `step` between
    // reads, within `limit` of virtual time; how long it took, or nothing.
    std::optional<Nanoseconds> wait_for(u32 offset, u32 mask, u32 expected,
                                        Nanoseconds limit = std::chrono::seconds(10),
                                        Nanoseconds step = std::chrono::microseconds(100)) {
        const Nanoseconds start = now();
        while (true) {
            if ((load(offset) & mask) == expected)
                return now() - start;
            if (now() - start >= limit)
                return std::nullopt;
            sleep(step);
        }
    }

    // --- loading, as the driver's loader does it -------------------------
    void install_bootloader(u32 tiles) {
        store(kAutoloaderControl, 0);
        for (u32 i = 0; i < 256; ++i) {
            store(kAutoloaderData, i == 0   ? 0x41800003
                                   : i == 1 ? 0x40C00000
                                   : i == 2 ? 0x43A00000
                                            : 0);
            if (i % 32 == 31)
                load(kAutoloaderControl);
        }
        store(kAutoloaderDescriptor, 0x02000400);
        store(kAutoloaderControl, 0x0010013F);
        ASSERT_TRUE(wait_for(kAutoloaderControl, 0x100, 0, std::chrono::seconds(2)));
        store(kAutoloaderDescriptor, 0x0209C001);
        store(kAutoloaderControl, 0x13F | (tiles - 1) << 9);
        ASSERT_TRUE(wait_for(kAutoloaderControl, 0x100, 0, std::chrono::seconds(2)));
    }

    // Host attach control, the transport as buffer 0, and the guard that
    // parks the exchange buffers.
    void begin_loading(HostPages& transport) {
        store(kHostAttachControl, 0x800);
        ASSERT_EQ(attach(0, transport.data(), static_cast<u32>(transport.size())), 0);
        saved_ccsr_ = load(kCcsr);
        for (u32 i = 0; i < 16; ++i)
            store(xb_register(i), 0x07FFFFFA);
        store(kCcsr, saved_ccsr_ & ~0x402u);
        load(kCcsr);
        for (u32 i = 0; i < 8; ++i)
            store(xb_register(i), 0x2);
    }

    // Rings GS1 with `mark` and waits up to 10 s for the card to clear it.
    bool ring_gs1(u32 mark) {
        store(kGs1, mark);
        load(kGs1);
        return wait_for(kGs1, 0xFFFF, 0).has_value();
    }

    bool send_sentinel(HostPages& transport) {
        std::fill(transport.data(), transport.data() + transport.size(), 0xFF);
        if (!wait_for(kGs1, 0xFFFF, 0))
            return false;
        return ring_gs1(1);
    }

    void end_loading() {
        for (u32 i = 0; i < 16; ++i)
            store(xb_register(i), i < 8 ? 0x2 : 0x0020820A);
        store(kCcsr, saved_ccsr_);
        load(kCcsr);
        ASSERT_EQ(ioctl(kDetachBuffer, 0), 0);
    }

    // The whole load of `program` onto tiles 0..tiles-1 (a multiple of 64).
    void load_program(const std::vector<u32>& program, u32 tiles = 64) {
        install_bootloader(tiles);
        HostPages transport(4096 + 64 * 1024 * ((program.size() * 4 + 991) / 992));
        begin_loading(transport);
        const std::vector<u8> image = program_bytes(program);
        for (u32 batch = 0; batch < tiles / 64; ++batch) {
            std::vector<std::pair<u32, std::vector<u8>>> images;
            for (u32 s = 0; s < 64; ++s)
                images.emplace_back(64 * batch + s, image);
            frame_batch(transport, images);
            ASSERT_TRUE(ring_gs1(1)) << "batch " << batch;
        }
        ASSERT_TRUE(send_sentinel(transport));
        ASSERT_TRUE(ring_gs1(tiles / 64)) << "final mark";
        end_loading();
    }

    // --- the host exchange session ---------------------------------------
    // Startup mark, pages attached in the session's order (command page
    // `pages - 1` first), start acknowledgement.
    bool start_session(HostPages& arena, u32 pages) {
        store(kHostAttachControl, 0x800);
        store(kGs1, 1);
        load(kGs1);
        if (!wait_for(kGs2, 0xFFFF, 0))
            return false;
        if (ioctl(kDetachAll, 0) != 0)
            return false;
        for (u32 i = 0; i < pages; ++i) {
            const u32 index = i == 0 ? pages - 1 : i - 1;
            store(kHostAttachControl, 0x800);
            if (attach(index, arena.data() + 4096 * index, 4096) != 0)
                return false;
        }
        return acknowledge();
    }

    // One acknowledgement: wait for GS2 to read 0, write 1, wait for 0.
    bool acknowledge() {
        if (!wait_for(kGs2, 0xFFFF, 0))
            return false;
        store(kGs2, 1);
        load(kGs2);
        return wait_for(kGs2, 0xFFFF, 0).has_value();
    }

    void detach_pages(u32 pages) {
        for (u32 i = pages; i-- > 0;) {
            const u32 index = i == 0 ? pages - 1 : i - 1;
            ioctl(kDetachBuffer, index);
        }
    }

    // --- tile debug access ------------------------------------------------
    // Executes one TDI word; the status once it is no longer busy, or
    // nothing after 100 ms.
    std::optional<u32> execute(u32 tile, u32 context, u32 word) {
        store(debug_register(tile, 9), 6);
        store(debug_register(tile, 4), context);
        store(debug_register(tile, 3), word);
        const Nanoseconds deadline = now() + std::chrono::milliseconds(100);
        while (true) {
            const u32 status = load(debug_register(tile, 8));
            if ((status & 0x8) == 0)
                return status;
            if (now() >= deadline)
                return std::nullopt;
        }
    }

    // The memory-read sequence in a context already held still.
    std::optional<u32> read_word(u32 tile, u32 context, u32 address) {
        store(debug_register(tile, 7), address);
        for (u32 word : {0x41010070u, 0x01F01000u, 0x43008070u}) {
            const auto status = execute(tile, context, word);
            if (!status || (*status & 7) != 0)
                return std::nullopt;
        }
        return load(debug_register(tile, 7));
    }

    u32 state(u32 tile, u32 context) { return load(debug_register(tile, 0)) >> (2 * context) & 3; }

    std::vector<JournalCode> journal_codes() {
        std::vector<JournalCode> codes;
        for (const JournalEntry& entry : card().journal())
            codes.push_back(entry.code);
        return codes;
    }

    std::string name_;
    u32 saved_ccsr_ = 0;
    int fd_ = -1;
    std::byte* window_ = nullptr;
};

}  // namespace vuq::sim::testing
