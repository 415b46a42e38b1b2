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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine_words.hpp"
#include "vuq/sim/card.hpp"
#include "vuq/sim/config_image.hpp"
#include "vuq/sim/engine.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/read_all.hpp"
#include "vuq/support/unique_fd.hpp"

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

// The records of the card's configuration table, in order, but for the
// captured HSP writes, which the replay leaves out.
inline std::vector<ConfigRecord> stand_in_configuration() {
    const UniqueFd file(::open(VUQ_SIM_CONFIG_TABLE, O_RDONLY | O_CLOEXEC));
    const auto text = read_all(file.get(), u64{1} << 20);
    if (!text) {
        ADD_FAILURE() << "cannot read " << VUQ_SIM_CONFIG_TABLE << ": errno " << text.error();
        return {};
    }
    auto records = parse_config_table({reinterpret_cast<const char*>(text->data()), text->size()});
    if (!records) {
        ADD_FAILURE() << VUQ_SIM_CONFIG_TABLE << ":" << records.error().line << ": "
                      << records.error().message;
        return {};
    }
    std::erase_if(*records,
                  [](const ConfigRecord& r) { return r.offset == kGs1 || r.offset == kGs2; });
    return *std::move(records);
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
    std::span<u8> bytes() const { return {data_, size_}; }

  private:
    u8* data_ = nullptr;
    usize size_ = 0;
};

inline constexpr u32 kCompletionWord = 0x4c800;

// The end of the device runtime's run: the final barrier, then 1 in the
// completion word and the completion trap.
inline std::vector<u32> completion_program() {
    return {words::sync(3), words::setzi(0, kCompletionWord), words::setzi(1, 1),
            words::st32(1, 0, 15, 0), words::trap(0)};
}

// What the device runtime does, cut to its synchronisation: the initial
// barrier, host point 0, the open and close points of `phases` host phases,
// then the completion.
inline std::vector<u32> runtime_program(u32 phases) {
    std::vector<u32> program{words::sync(3), words::sync(7)};
    for (u32 i = 0; i < phases; ++i) {
        program.push_back(words::sync(7));
        program.push_back(words::sync(7));
    }
    const std::vector<u32> completion = completion_program();
    program.insert(program.end(), completion.begin(), completion.end());
    return program;
}

// The images of one loader batch: (tile, image bytes) per slot.
using Images = std::vector<std::pair<u32, std::vector<u8>>>;

// One batch with `image` on the 64 tiles from `first` on, in slot order.
inline Images batch_of(const std::vector<u8>& image, u32 first = 0) {
    Images images;
    for (u32 s = 0; s < 64; ++s)
        images.emplace_back(first + s, image);
    return images;
}

// The 1024-byte frames an image takes (at least one).
inline u32 frames_of(const std::vector<u8>& image) {
    return static_cast<u32>(std::max<usize>(1, (image.size() + 991) / 992));
}

// Lays out one loader batch in `transport`: the slot table, then every
// image's 1024-byte frames back to back, zeros elsewhere.
inline void frame_batch(HostPages& transport, const Images& images) {
    const std::span<u8> t = transport.bytes();
    std::fill(t.begin(), t.end(), 0);
    u64 offset = 4096;
    for (usize s = 0; s < images.size(); ++s) {
        const auto& [tile, image] = images[s];
        const u32 frames = frames_of(image);
        store_le32(t, 8 * s, static_cast<u32>(offset));
        store_le32(t, 8 * s + 4, frames);
        for (u32 k = 0; k < frames; ++k) {
            const std::span<u8> frame = t.subspan(offset + 1024 * k, 1024);
            store_le32(frame, 0, k);
            store_le32(frame, 4, tile);
            store_le32(frame, 8, k + 1 == frames ? 0x08000000 : 0);
            const usize begin = 992 * k;
            const usize end = std::min(image.size(), begin + 992);
            if (begin < end)
                std::copy(image.begin() + begin, image.begin() + end, frame.begin() + 16);
            std::fill(frame.begin() + 1008, frame.end(), 0xFF);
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
    // Streams `kib` KiB of the words 0x41800003, 0x40C00000, 0x43A00000 and
    // zeros, as the loader does (a read of the control register every 32
    // words).
    void stream_bootloader(u32 kib, u32 words_more = 0) {
        store(kAutoloaderControl, 0);
        const std::array<u32, 3> code{0x41800003, 0x40C00000, 0x43A00000};
        for (u32 i = 0; i < 256 * kib + words_more; ++i) {
            store(kAutoloaderData, i < code.size() ? code[i] : 0);
            if (i % 32 == 31)
                load(kAutoloaderControl);
        }
    }
    void load_command(u32 kib) {
        store(kAutoloaderDescriptor, 0x2000000 | kib << 10);
        store(kAutoloaderControl, 0x0010013F);
    }
    void broadcast_command(u32 kib, u32 tiles) {
        store(kAutoloaderDescriptor, 0x209C000 | kib);
        store(kAutoloaderControl, 0x13F | (tiles - 1) << 9);
    }
    bool busy() { return (load(kAutoloaderControl) & 0x100) != 0; }

    void install_bootloader(u32 tiles) {
        stream_bootloader(1);
        load_command(1);
        ASSERT_TRUE(wait_for(kAutoloaderControl, 0x100, 0, std::chrono::seconds(2)));
        broadcast_command(1, tiles);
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

    // The load up to the start of the tiles: the bootloader on tiles
    // 0..64 * batches.size() - 1, every batch through `transport` (which
    // holds the largest), then the execute sentinel. The final mark is the
    // caller's, then `end_loading`.
    void start_tiles(HostPages& transport, const std::vector<Images>& batches) {
        install_bootloader(static_cast<u32>(64 * batches.size()));
        begin_loading(transport);
        for (usize batch = 0; batch < batches.size(); ++batch) {
            frame_batch(transport, batches[batch]);
            ASSERT_TRUE(ring_gs1(1)) << "batch " << batch;
        }
        ASSERT_TRUE(send_sentinel(transport));
    }

    // The whole load of `batches` onto tiles 0..64 * batches.size() - 1.
    void load_batches(const std::vector<Images>& batches) {
        u32 frames = 0;
        for (const Images& images : batches) {
            for (const auto& [tile, image] : images)
                frames = std::max(frames, frames_of(image));
        }
        HostPages transport(4096 + 64 * 1024 * frames);
        ASSERT_NO_FATAL_FAILURE(start_tiles(transport, batches));
        ASSERT_TRUE(ring_gs1(static_cast<u32>(batches.size()))) << "final mark";
        end_loading();
    }

    // The whole load of `program` onto tiles 0..tiles-1 (a multiple of 64).
    void load_program(const std::vector<u32>& program, u32 tiles = 64) {
        const std::vector<u8> image = words_to_le_bytes(program);
        std::vector<Images> batches;
        for (u32 batch = 0; batch < tiles / 64; ++batch)
            batches.push_back(batch_of(image, 64 * batch));
        load_batches(batches);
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
