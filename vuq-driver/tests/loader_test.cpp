/*
 * Tests the loader's three stages: reading a bootloader ELF into a zero-padded image, cutting tile
 * images into 1024-byte frames, and driving a faked card through bootloader install and batched
 * application loading. FakeBootloader hooks the fake device's store and load callbacks so each HSP
 * doorbell ring is recorded with a snapshot of the transport and is answered or left pending.
 * LoaderTest creates a Loader in SetUp and then installs those hooks, so tests see only the port
 * calls they trigger. expect_restored checks that every load, whether it succeeds or fails,
 * detaches the transport and puts the exchange buffers and CCSR back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "builders.hpp"
#include "helpers.hpp"
#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/loader.hpp"

namespace vuq::driver::testing {
namespace {

using Kind = PortCall::Kind;
using ::testing::ElementsAre;
using ::testing::Pair;

// --- Bootloader file -------------------------------------------------------------

TEST(BootloaderImage, PadsTheSegmentDataToWholeKibibytes) {
    // Each case pairs a segment size with the expected image size, which rounds up to a whole
    // 1024: 1 or 12 bytes give 1024, 1025 gives 2048, and 1024 or 4096 stay unchanged.
    const struct {
        usize data;
        usize image;
    } cases[] = {{1, 1024}, {12, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}};
    for (const auto& c : cases) {
        const std::vector<u8> data = pattern(c.data);
        const auto image = read_bootloader_image(
            make_elf({{.memory_size = static_cast<u32>(c.data), .data = data}}));
        ASSERT_TRUE(image) << image.error().display();
        ASSERT_EQ(image->size(), c.image);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image->begin()));
        // Every byte past the segment data, up to the padded size, must be zero.
        EXPECT_TRUE(std::all_of(image->begin() + static_cast<std::ptrdiff_t>(c.data), image->end(),
                                [](u8 b) { return b == 0; }));
    }
}

// Only the last segment is non-empty, a load type and at the bootloader address, so the image
// starts with its 8 bytes even though its memory size is 16.
TEST(BootloaderImage, TakesTheOneNonEmptyLoadSegmentAtTheBootloaderAddress) {
    const std::vector<u8> data = pattern(8);
    const auto image = read_bootloader_image(make_elf({
        {.address = 0x4c000, .memory_size = 0},                         // empty: ignored
        {.address = 0x50000, .memory_size = 8, .data = pattern(8, 1)},  // elsewhere: ignored
        {.type = 4, .address = 0x4c000, .memory_size = 8, .data = pattern(8, 2)},  // not PT_LOAD
        {.address = 0x4c000, .memory_size = 16, .data = data},
    }));
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image->begin()));
}

// The 4097-byte case is one past the 4096 bytes that the padding test accepts.
TEST(BootloaderImage, RejectsFilesThatDoNotHoldOneSegmentOfFittingSize) {
    const struct {
        std::vector<u8> file;
        const char* text;
    } cases[] = {
        {make_elf({{.memory_size = 4097, .data = pattern(4097)}}),
         "invalid device data: bootloader exceeds descriptor area"},
        {make_elf({}), "invalid device data: missing bootloader segment"},
        {make_elf({{.memory_size = 0, .data = {}}}),
         "invalid device data: missing bootloader segment"},
        // A memory size without file bytes would make an empty image.
        {make_elf({{.memory_size = 64, .data = {}}}),
         "invalid device data: missing bootloader segment"},
        {make_elf({{.memory_size = 4, .data = pattern(4)}, {.memory_size = 4, .data = pattern(4)}}),
         "invalid device data: multiple bootloader load segments"},
        // The second segment is refused before its data is read.
        {make_elf({{.memory_size = 4, .data = pattern(4)},
                   {.memory_size = 4, .data = pattern(4), .file_offset = 0xFFFFFF00}}),
         "invalid device data: multiple bootloader load segments"},
        {make_elf({{.memory_size = 4, .data = pattern(4), .file_offset = 0xFFFFFF00}}),
         "ELF error: segment 0 lies outside the file"},
        {pattern(100), "ELF error: not an ELF file"},
        {{}, "ELF error: file is shorter than an ELF header"},
    };
    // The bad-offset cases show the order of checks: a second segment is counted as a duplicate
    // before its offset is checked, while a lone bad offset reaches the ELF bounds error.
    for (const auto& c : cases)
        EXPECT_EQ(error_text(read_bootloader_image(c.file)), c.text);
}

// --- Frames ----------------------------------------------------------------------

TEST(FrameTile, CutsTheImageIntoFramesOf992PayloadBytes) {
    // 16692 = 16 * 992 + 820, so there are 17 frames of 1024 bytes: frame k holds image bytes from
    // k * 992, and the last frame holds 820.
    const std::vector<u8> image = pattern(16692);
    const auto framed = frame_tile(0x1234, image);
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), 17u * 1024);
    for (u32 k = 0; k < 17; ++k) {
        const std::span<const u8> frame = std::span(*framed).subspan(k * 1024, 1024);
        // Header words: frame index, tile id, a value set only on the last frame, then a zero
        // word.
        EXPECT_EQ(load_le32(frame, 0), k);
        EXPECT_EQ(load_le32(frame, 4), 0x1234u);
        EXPECT_EQ(load_le32(frame, 8), k == 16 ? 0x08000000u : 0u);
        EXPECT_EQ(load_le32(frame, 12), 0u);
        const usize payload = k == 16 ? 820 : 992;
        EXPECT_TRUE(std::equal(frame.begin() + 16, frame.begin() + 16 + static_cast<long>(payload),
                               image.begin() + k * 992));
        // The payload runs from byte 16 to byte 1008 (16 + 992), and unused payload bytes are
        // zero. The trailing 16 bytes of every frame are 0xFF.
        EXPECT_TRUE(std::all_of(frame.begin() + 16 + static_cast<long>(payload),
                                frame.begin() + 1008, [](u8 b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(frame.begin() + 1008, frame.end(), [](u8 b) { return b == 0xFF; }));
    }
}

// 1984 bytes fill exactly two frames, so the last-frame value sits at 1024 + 8 and no third frame
// is added. An empty image cannot be framed.
TEST(FrameTile, AnExactMultipleOf992HasNoPartialFrame) {
    const auto framed = frame_tile(3, pattern(2 * 992));
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), 2048u);
    EXPECT_EQ(load_le32(*framed, 8), 0u);
    EXPECT_EQ(load_le32(*framed, 1024 + 8), 0x08000000u);
    EXPECT_EQ(error_text(frame_tile(3, {})), "invalid device data: cannot frame empty tile image");
}

// --- The card as the loader sees it ------------------------------------------------

// Whether every byte is `value` (one overlapping compare: fast enough for the
// whole 42 MB transport in a sanitized build).
bool all_bytes(std::span<const u8> bytes, u8 value) {
    // Comparing the span with itself shifted by one byte proves that every byte equals its
    // neighbour, so a matching first byte makes them all `value`. An empty span counts as a match.
    return bytes.empty() || (bytes[0] == value &&
                             std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Answers the doorbell as a bootloader would and records what each doorbell
// found in the transport.
struct FakeBootloader {
    // Doorbell numbers are indexes into `marks`, so 0 is the first ring.
    std::set<int> unanswered;  // doorbells (counted from 0) the device never answers
    // Written into the doorbell register on the third doorbell read after the last batch ring.
    std::optional<u32> raise_after_last_batch;  // GS1 value seen before the sentinel
    // Rings 0 to batches - 1 are batch submissions, and ring number `batches` is the execute
    // sentinel.
    int batches = 0;
    // Every non-zero value stored to the doorbell, in ring order.
    std::vector<u32> marks;
    std::vector<std::vector<u8>> batch_transports;  // table and frames of each batch
    bool sentinel_all_ff = false;
    // -1 means reads are not being counted. Counting starts at 0 when the last batch rings.
    int loads_since_last_batch = -1;
    bool keep_transports = false;  // copies 42 MB per doorbell: only where a test looks

    void install() {
        fake().on_store = [this](u32 offset, u32 value) {
            // Every autoloader command finishes at once.
            if (offset == autoloader_control_register)
                fake().registers[offset] &= ~autoloader_busy_bit;
            // Only non-zero doorbell stores count as rings.
            if (offset != hsp_doorbell_register || value == 0)
                return;
            const int doorbell = static_cast<int>(marks.size());
            // With batches = 2, ring 1 is the last batch and starts the read count.
            if (doorbell + 1 == batches)
                loads_since_last_batch = 0;
            marks.push_back(value);
            // The first attachment is read as the transport the loader filled before ringing.
            const Attachment transport = fake().attachments.at(0);
            const std::span<const u8> bytes(transport.address, transport.size);
            // With `keep_transports` off, nothing is copied, but the ring is still answered below.
            if (!keep_transports) {
            } else if (doorbell < batches) {
                batch_transports.emplace_back(bytes.begin(), bytes.end());
            } else if (doorbell == batches) {
                sentinel_all_ff = all_bytes(bytes, 0xFF);
            }
            // Answering clears the register to 0. An unanswered ring keeps its mark, so the
            // loader's wait sees a non-zero value and times out reporting it.
            if (!unanswered.contains(doorbell))
                fake().registers[offset] = 0;
        };
        fake().on_load = [this](u32 offset) {
            if (offset != hsp_doorbell_register || loads_since_last_batch < 0)
                return;
            // The doorbell's read-back and the wait's read see the answer; the
            // wait before the sentinel sees the raised mark.
            if (++loads_since_last_batch == 3 && raise_after_last_batch)
                fake().registers[offset] = *raise_after_last_batch;
        };
    }
};

class LoaderTest : public FakeDeviceTest {
  protected:
    void SetUp() override {
        FakeDeviceTest::SetUp();
        // expect_restored requires CCSR to be back at this starting value after every load.
        fake().registers[ccsr_register] = 0x403;
        auto loader = Loader::create(device(), standin_bootloader());
        ASSERT_TRUE(loader);
        // `loader_` is optional so it can be filled here once create succeeds.
        loader_.emplace(std::move(*loader));
        // Installed after create. Tests that set their own `on_store` replace these hooks.
        card_.install();
    }

    // Nothing of the load is left on the card: transport detached, exchange
    // buffers and CCSR back to their working values.
    void expect_restored() {
        EXPECT_TRUE(fake().attachments.empty());
        // Buffers 0 to 7 must hold control(0) and buffers 8 to 15 must hold control(1).
        for (u32 i = 0; i < 16; ++i)
            EXPECT_EQ(fake().reg(xb::address(i)), xb::control(i / 8)) << i;
        EXPECT_EQ(fake().reg(ccsr_register), 0x403u);
    }

    std::optional<Loader> loader_;
    FakeBootloader card_;
};

TEST_F(LoaderTest, KeepsThePaddedBootloaderImage) {
    // The standin bootloader pads to a single kibibyte.
    EXPECT_EQ(loader_->bootloader().size(), 1024u);
    EXPECT_EQ(load_le32(loader_->bootloader(), 8), 0x43A00000u);
}

TEST_F(LoaderTest, InstallsTheBootloaderThroughTheAutoloader) {
    auto loader =
        Loader::create(device(), make_elf({{.memory_size = 4096, .data = pattern(4096)}}));
    ASSERT_TRUE(loader);
    log::Capture capture;
    ASSERT_TRUE(loader->install_bootloader(1472));
    const auto stores = fake().stores();
    // One leading store of 0, one data store per 4 image bytes (4096 / 4 = 1024), then two command
    // pairs.
    ASSERT_EQ(stores.size(), 1 + 1024 + 4u);
    EXPECT_EQ(stores[0], std::pair(0x2068u, 0u));
    for (usize i = 0; i < 1024; ++i) {
        EXPECT_EQ(stores[1 + i], std::pair(0x2070u, load_le32(loader->bootloader(), 4 * i)));
    }
    EXPECT_THAT(std::vector(stores.end() - 4, stores.end()),
                ElementsAre(Pair(0x206c, 0x02001000), Pair(0x2068, 0x0010013F),
                            Pair(0x206c, 0x0209C004), Pair(0x2068, 0x000B7F3F)));
    // A status read after every 32 data words, then one read per wait.
    EXPECT_EQ(fake().calls_of(Kind::Load).size(), 32u + 2);
    const auto event = capture.with_message("installing secondary bootloader");
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].level, log::Level::Debug);
    EXPECT_EQ(*event[0].field("tile_count"), log::Value(u128{1472}));
    EXPECT_EQ(*event[0].field("bootloader_bytes"), log::Value(u128{4096}));
}

TEST_F(LoaderTest, InstallCommandsForOtherSizes) {
    // The command words change with bootloader size and tile count, unlike the data stores.
    ASSERT_TRUE(loader_->install_bootloader(64));
    const auto stores = fake().stores();
    EXPECT_THAT(std::vector(stores.end() - 4, stores.end()),
                ElementsAre(Pair(0x206c, 0x02000400), Pair(0x2068, 0x0010013F),
                            Pair(0x206c, 0x0209C001), Pair(0x2068, 0x00007F3F)));
    fake().calls.clear();
    ASSERT_TRUE(loader_->install_bootloader(2048));
    EXPECT_EQ(fake().stores().back(), std::pair(0x2068u, 0x000FFF3Fu));
}

TEST_F(LoaderTest, InstallFailsWhenTheAutoloaderStaysBusy) {
    // A non-zero command leaves 0x100 set in the control register, so the wait never sees the
    // command finish.
    fake().on_store = [](u32 offset, u32 value) {
        if (offset == 0x2068 && value != 0)
            fake().registers[0x2068] = 0x100;
    };
    EXPECT_EQ(error_text(loader_->install_bootloader(64)), "device timeout: hardware autoloader");
    // The first command never finished: the second was not given.
    EXPECT_EQ(fake().stores().back(), std::pair(0x2068u, 0x0010013Fu));
}

TEST_F(LoaderTest, LoadsBatchesTheSentinelAndTheFinalMark) {
    const std::vector<u8> image = pattern(100);
    const package::Application app = make_app(128, image);
    // Two batches of 64 tiles. Transports are kept so their contents can be checked.
    card_.batches = 2;
    card_.keep_transports = true;
    log::Capture capture;
    // The load in the failure message runs only when the first load fails.
    ASSERT_TRUE(loader_->load(app, 0)) << error_text(loader_->load(app, 0));

    // Final mark 0 asks for the batch count.
    EXPECT_THAT(card_.marks, ElementsAre(1, 1, 1, 2));
    EXPECT_TRUE(card_.sentinel_all_ff);
    ASSERT_EQ(card_.batch_transports.size(), 2u);
    for (u32 b = 0; b < 2; ++b) {
        const std::vector<u8>& transport = card_.batch_transports[b];
        ASSERT_EQ(transport.size(), 0x2842000u);
        // The transport starts with a table of 64 eight-byte entries (offset, frame count), 512
        // bytes in all. Slot s's 17 frames sit at 4096 + s * 17 * 1024.
        for (u32 s = 0; s < 64; ++s) {
            const u32 offset = load_le32(transport, 8 * s);
            EXPECT_EQ(offset, 4096 + s * 17 * 1024);
            EXPECT_EQ(load_le32(transport, 8 * s + 4), 17u);
            // The image, zero-extended to 16692 bytes, in the slot's frames.
            const auto frames = frame_tile(64 * b + s, [&] {
                std::vector<u8> extended = image;
                extended.resize(16692);
                return extended;
            }());
            EXPECT_TRUE(std::equal(frames->begin(), frames->end(), transport.begin() + offset));
        }
        // Between the table and the first slot, and after the last slot, the transport must be
        // zero.
        EXPECT_TRUE(all_bytes(std::span(transport).subspan(512, 4096 - 512), 0));
        EXPECT_TRUE(all_bytes(std::span(transport).subspan(4096 + 64 * 17 * 1024), 0));
    }
    expect_restored();

    const auto batches = capture.with_message("submitting application tile batch");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(*batches[1].field("batch"), log::Value(u128{1}));
    EXPECT_EQ(*batches[1].field("first_tile"), log::Value(u128{64}));
    // 4096 + 64 * 17 * 1024 = 1118208 bytes: the table area plus one batch's frames.
    EXPECT_EQ(*batches[1].field("transport_bytes"), log::Value(u128{4096 + 64 * 17 * 1024}));
    const auto loading = capture.with_message("loading application");
    ASSERT_EQ(loading.size(), 1u);
    EXPECT_EQ(*loading[0].field("tile_count"), log::Value(u128{128}));
    EXPECT_EQ(*loading[0].field("final_mark"), log::Value(u128{0}));
    EXPECT_EQ(
        capture.with_message("application loaded and initial synchronization completed").size(),
        1u);
}

TEST_F(LoaderTest, SetsUpTheCardAroundTheBatches) {
    card_.batches = 1;
    ASSERT_TRUE(loader_->load(make_app(64, pattern(64)), 23));
    // A non-zero final mark passes through unchanged as the last ring.
    EXPECT_THAT(card_.marks, ElementsAre(1, 1, 23));

    // After the autoloader: 0x3044, the transport attach, the guard, the
    // primary restore, then the first doorbell.
    std::vector<std::pair<u32, u32>> stores = fake().stores();
    // The first store of 0x800 to 0x3044 anchors the expected setup sequence.
    const auto after_install = std::find(stores.begin(), stores.end(), std::pair(0x3044u, 0x800u));
    ASSERT_NE(after_install, stores.end());
    std::vector<std::pair<u32, u32>> expected = {{0x3044, 0x800}};
    // All 16 exchange buffer addresses are rewritten, then 0x2000, then only the first 8 buffers,
    // then the first doorbell ring of 1.
    for (u32 i = 0; i < 16; ++i)
        expected.emplace_back(xb::address(i), 0x07FFFFFA);
    expected.emplace_back(0x2000, 0x001);
    for (u32 i = 0; i < 8; ++i)
        expected.emplace_back(xb::address(i), 0x2);
    expected.emplace_back(0x302C, 1);
    EXPECT_EQ(std::vector(after_install, after_install + static_cast<long>(expected.size())),
              expected);
    // The restores run twice: explicitly, then when the guard goes.
    std::vector<std::pair<u32, u32>> restore;
    for (u32 i = 0; i < 16; ++i)
        restore.emplace_back(xb::address(i), xb::control(i / 8));
    restore.emplace_back(0x2000, 0x403);
    std::vector<std::pair<u32, u32>> twice = restore;
    twice.insert(twice.end(), restore.begin(), restore.end());
    // The stores must end with the full restore sequence, repeated exactly twice.
    EXPECT_EQ(std::vector(stores.end() - static_cast<long>(twice.size()), stores.end()), twice);

    const auto ioctls = fake().calls_of(Kind::Ioctl);
    ASSERT_EQ(ioctls.size(), 2u);
    // The first ioctl uses the attach request that the attach-failure test makes fail.
    EXPECT_EQ(ioctls[0].a, 0xC008ED0Bu);
    EXPECT_EQ(ioctls[1], (PortCall{Kind::Ioctl, 0xC008ED0C, 0, 1000}));
    expect_restored();
}

TEST_F(LoaderTest, RejectsTileCountsThatAreNotWholeBatchesBeforeTouchingTheCard) {
    // 63, 65 and 1000 are not multiples of 64. 2112 = 33 * 64 is whole batches yet is refused,
    // while 2048 = 32 batches loads below.
    for (const usize count : {63, 65, 1000, 2112}) {
        EXPECT_EQ(error_text(loader_->load(make_app(count, pattern(16)), 0)),
                  "invalid device data: tile count is not complete loader batches");
    }
    EXPECT_EQ(error_text(loader_->load(package::Application(), 0)),
              "package error: invalid package: application has no tiles");
    // These rejections make no port call at all.
    EXPECT_TRUE(fake().calls.empty());
    card_.batches = 32;
    EXPECT_TRUE(loader_->load(make_app(2048, pattern(16)), 0));
}

TEST_F(LoaderTest, RejectsAnInvalidPackage) {
    package::Application app = make_app(64, pattern(16));
    // This duplicates the physical tile that the error message reports.
    app.tiles[1].physical_tile = 0;
    EXPECT_EQ(error_text(loader_->load(app, 0)),
              "package error: invalid package: duplicate physical tile 0");
}

TEST_F(LoaderTest, EveryTileMustBeginAtTheSecondaryLoaderAddress) {
    card_.batches = 1;
    package::Application app = make_app(64, pattern(16));
    // 0x4c000 is 311296, the value in the error message.
    app.tiles[0].segments[0].address = 0x4c000;
    EXPECT_EQ(error_text(loader_->load(app, 0)),
              "invalid device data: tile 0 begins at Some(311296), not secondary-loader address "
              "0x4c010");
    expect_restored();

    app = make_app(64, pattern(16));
    // A tile with no segments has no start address, shown as None.
    app.tiles[3].segments.clear();
    EXPECT_EQ(error_text(loader_->load(app, 0)),
              "invalid device data: tile 3 begins at None, not secondary-loader address 0x4c010");

    // The lowest segment counts, an empty one included.
    app = make_app(64, pattern(16));
    // Tile 5's data starts at 0x4c020, but the empty segment added at 0x4c010 is its lowest and
    // passes the check.
    app.tiles[5].segments[0].address = 0x4c020;
    app.tiles[5].segments.push_back(package::Segment{.address = 0x4c010});
    EXPECT_TRUE(loader_->load(app, 0)) << error_text(loader_->load(app, 0));
}

TEST_F(LoaderTest, ABatchThatDoesNotFitTheTransportIsRefused) {
    // 64 images of the whole tile memory above the loader address: 645 frames each.
    card_.batches = 1;
    // Such an image needs hundreds of frames per tile, so the batch is refused before any doorbell
    // rings.
    const package::Application app = make_app(64, pattern(0xE8000 - 0x4c010));
    EXPECT_EQ(error_text(loader_->load(app, 0)),
              "invalid device data: tile batch exceeds transport");
    EXPECT_TRUE(card_.marks.empty());
    expect_restored();
}

TEST_F(LoaderTest, EachUnansweredDoorbellTimesOutWithItsStep) {
    const struct {
        std::set<int> unanswered;
        std::optional<u32> raise;
        u32 final_mark;
        const char* text;
    } cases[] = {
        {{1},
         {},
         0,
         "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {{},
         7,
         0,
         "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected "
         "0, observed 7"},
        {{2},
         {},
         0,
         "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {{3},
         {},
         23,
         "device timeout: application initial sync: device timeout: HSP register 0x302c: "
         "expected 0, observed 23"},
    };
    for (const auto& c : cases) {
        // Assigning in place keeps `card_` at the same address, so the hooks that captured `this`
        // stay valid.
        card_ = FakeBootloader{
            .unanswered = c.unanswered, .raise_after_last_batch = c.raise, .batches = 2};
        // The previous case can leave an unanswered mark in the register.
        fake().registers[hsp_doorbell_register] = 0;
        EXPECT_EQ(error_text(loader_->load(make_app(128, pattern(16)), c.final_mark)), c.text);
        expect_restored();
    }
}

TEST_F(LoaderTest, ATransportThatCannotBeAttachedLeavesTheExchangeBuffersAlone) {
    // The attach ioctl fails with ENOMEM, and the error text carries the OS error.
    fake().fail({Kind::Ioctl, 0xC008ED0B, 1, ENOMEM});
    EXPECT_EQ(error_text(loader_->load(make_app(64, pattern(16)), 0)),
              "attach host buffer: Cannot allocate memory (os error 12)");
    // No store reaches the first exchange buffer address, so setup stopped before any buffer was
    // rewritten.
    for (const auto& [offset, value] : fake().stores())
        EXPECT_NE(offset, xb::address(0));
    EXPECT_TRUE(fake().attachments.empty());
}

TEST(HostBuffer, IsZeroedAndRefusesSizeZeroAndSizesBeyondMemory) {
    // The buffer must come back zeroed across its full size.
    auto buffer = HostBuffer::create(10000);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 10000u);
    EXPECT_TRUE(std::ranges::all_of(buffer->bytes_mut(), [](u8 b) { return b == 0; }));
    EXPECT_EQ(error_text(HostBuffer::create(0)),
              "allocate pinned host buffer: Invalid argument (os error 22)");
    // A size beyond any memory fails with ENOMEM, while size 0 fails earlier with EINVAL.
    EXPECT_EQ(error_text(HostBuffer::create(0x7FFF'FFFF'FFFF'F000)),
              "allocate pinned host buffer: Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace vuq::driver::testing
