// The application loader: bootloader installation through the autoloader,
// tile batches through the transport, the execute sentinel and the final
// mark. Everything it makes for a load (transport, attachment, guard) is
// released in reverse order on every way out of `load`.

#include "vuq/driver/loader.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "vuq/driver/config_replay.hpp"
#include "vuq/elf/object.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::driver {

namespace {

// Log target under which every message of this file is emitted.
constexpr const char* target = "vuq_driver";

// Control request id written into every exchange-buffer instance while ExchangeBufferGuard holds
// them; restore_primary and restore_all put the operational values back.
constexpr u32 park_request_id = 63;
// The four autoloader constants below are ORed with size, pointer and tile fields in
// install_bootloader; none is used on its own.
constexpr u32 autoloader_zone = 0x2000000;
constexpr u32 autoloader_broadcast_base = 0x9C000;
constexpr u32 autoloader_load_command = 0x100100;
constexpr u32 autoloader_broadcast_command = 0x100;
// install_bootloader reads the control register once after each 32 data words written, that is
// after words 31, 63, 95 and so on, never after a partial group.
constexpr u32 autoloader_words_per_status_read = 32;
// Doorbell value rung for every tile batch and for the execute sentinel; only the final mark in
// load differs.
constexpr u32 batch_doorbell_mark = 1;
// load fills the whole transport buffer with this byte after the last batch, before ringing the
// doorbell once more.
constexpr u8 execute_sentinel_byte = 0xFF;

// A wait's error, whatever it was, as a timeout of the step that waited.
DriverError step_timeout(std::string_view step, const DriverError& error) {
    return DriverError::timeout(fmt::format("{}: {}", step, error.display()));
}

// Waits up to hsp_wait_limit for the doorbell register to read 0; any failure of the wait, a
// register read error included, comes back as a timeout prefixed with step, e.g. "bootloader batch
// 2: ...".
Result<void> wait_doorbell_clear(const Device& device, std::string_view step) {
    auto waited = device.wait_mark(hsp_doorbell_register, 0, hsp_wait_limit);
    if (!waited)
        return std::unexpected(step_timeout(step, waited.error()));
    return {};
}

// Returns nullopt for a tile with no segments; otherwise the first segment seeds the minimum
// through value_or, so segments at 0x4c100 and 0x4c010 give 0x4c010.
std::optional<u32> lowest_segment_address(const package::TileImage& tile) {
    std::optional<u32> lowest;
    for (const package::Segment& segment : tile.segments)
        lowest = std::min(lowest.value_or(segment.address), segment.address);
    return lowest;
}

// Error-message text for lowest_segment_address: the value is printed in decimal, so 0x4c010 shows
// as Some(311312).
std::string optional_text(std::optional<u32> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Used between filling the transport buffer and storing a doorbell mark, so the buffer writes are
// not reordered after the mark store.
void full_fence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace

// Exactly one PT_LOAD header with vaddr equal to bootloader_address and nonzero memsz is taken;
// headers of other types, other addresses or zero memory size are skipped, and a second match is
// an error.
Result<std::vector<u8>> read_bootloader_image(std::span<const u8> bootloader_elf) {
    VUQ_TRY_ASSIGN(const elf::ObjectFile object, elf::ObjectFile::parse(bootloader_elf));
    std::optional<std::span<const u8>> data;
    const auto& segments = object.program_headers();
    for (usize i = 0; i < segments.size(); ++i) {
        const elf::ProgramHeader& segment = segments[i];
        if (segment.type != elf::pt_load || segment.vaddr != bootloader_address ||
            segment.memsz == 0) {
            continue;
        }
        if (data)
            return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
        VUQ_TRY_ASSIGN(data, object.segment_data(i));
    }
    // A segment with a memory size but no file bytes would give the
    // autoloader an empty image, for which no command exists.
    if (!data || data->empty())
        return std::unexpected(DriverError::invalid("missing bootloader segment"));
    // Checked before padding, so an image at most bootloader_max_bytes long is accepted even if
    // rounding up takes it past that size.
    if (data->size() > bootloader_max_bytes)
        return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
    std::vector<u8> image(data->begin(), data->end());
    // Rounds up to whole bootloader blocks with zero fill; a 12-byte image becomes one full block,
    // and a size already a multiple is unchanged.
    image.resize((image.size() + bootloader_block - 1) / bootloader_block * bootloader_block, 0);
    return image;
}

// Splits the image into frames of frame_size bytes, each carrying up to frame_payload_size image
// bytes from offset 16 after a header of frame index, physical tile and last-frame flag.
Result<std::vector<u8>> frame_tile(u32 physical_tile, std::span<const u8> image) {
    if (image.empty())
        return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
    // Ceiling division: an image of frame_payload_size + 1 bytes needs 2 frames, one of exactly
    // frame_payload_size needs 1.
    const usize frames = (image.size() + frame_payload_size - 1) / frame_payload_size;
    std::vector<u8> framed(frames * frame_size, 0);
    for (usize k = 0; k < frames; ++k) {
        const std::span<u8> frame = std::span(framed).subspan(k * frame_size, frame_size);
        store_le32(frame, 0, static_cast<u32>(k));
        store_le32(frame, 4, physical_tile);
        // Only the final frame carries last_frame_flag, so a one-frame image has it on frame 0.
        store_le32(frame, 8, k + 1 == frames ? last_frame_flag : 0);
        const usize start = k * frame_payload_size;
        // The last frame may be short; its unused payload bytes keep the zero fill from the
        // allocation.
        const usize n = std::min<usize>(frame_payload_size, image.size() - start);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(start), n, frame.begin() + 16);
        // Runs after the payload copy, so bytes from offset 1008 to the frame's end are 0xFF
        // whatever the copy put there.
        std::fill(frame.begin() + 1008, frame.end(), u8{0xFF});
    }
    return framed;
}

// --- Exchange-buffer guard ----------------------------------------------------

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
    // The guard exists only once every step succeeded: registers written
    // before a failure stay as written.
    VUQ_TRY_ASSIGN(const u32 saved_ccsr, device.read_config(ccsr_register));
    // Instance i's operational control is xb::control(i / 8): instances 0 to 7 get control(0), 8
    // to 15 control(1), and so on; every instance is parked with park_request_id meanwhile.
    std::array<u32, exchange_buffer_instances> operational{};
    for (u32 i = 0; i < exchange_buffer_instances; ++i) {
        operational[i] = xb::control(i / 8);
        VUQ_TRY(device.write_config(xb::address(i), xb::control(park_request_id)));
    }
    // Only ccsr_loader_bits are cleared; the other bits keep their saved value, and restore_all
    // writes the full saved word back.
    VUQ_TRY(device.write_config(ccsr_register, saved_ccsr & ~ccsr_loader_bits));
    // The value read is discarded; a read failure still aborts the guard's creation.
    VUQ_TRY(device.read_config(ccsr_register));
    ExchangeBufferGuard guard(device);
    guard.operational_ = operational;
    guard.saved_ccsr_ = saved_ccsr;
    return guard;
}

// Any return from load after the guard exists restores every instance and the CCSR here, ignoring
// errors; after a successful load this repeats what restore_all already wrote.
ExchangeBufferGuard::~ExchangeBufferGuard() {
    if (device_.is_open())
        (void)restore_all();
}

// Only instances 0 to 7 get their operational value back; the others stay parked until
// restore_all.
Result<void> ExchangeBufferGuard::restore_primary() const {
    for (u32 i = 0; i < 8; ++i)
        VUQ_TRY(device_.write_config(xb::address(i), operational_[i]));
    return {};
}

// Stops at the first failing write, so a failure leaves later instances parked; the CCSR is
// restored only after all instances.
Result<void> ExchangeBufferGuard::restore_all() const {
    for (u32 i = 0; i < exchange_buffer_instances; ++i)
        VUQ_TRY(device_.write_config(xb::address(i), operational_[i]));
    VUQ_TRY(device_.write_config(ccsr_register, saved_ccsr_));
    VUQ_TRY(device_.read_config(ccsr_register));
    return {};
}

// --- Loader -------------------------------------------------------------------

Result<Loader> Loader::create(const Device& device, std::span<const u8> bootloader_elf) {
    // The bootloader ELF is parsed and checked once here, so load works only from the padded
    // image.
    VUQ_TRY_ASSIGN(std::vector<u8> image, read_bootloader_image(bootloader_elf));
    return Loader(device, std::move(image));
}

// Streams the bootloader words through the data register, has the autoloader load them, then
// broadcasts them to tiles 0 through tile_count - 1, waiting for the autoloader after each step.
Result<void> Loader::install_bootloader(u64 tile_count) const {
    const Device& device = device_;
    const u32 image_bytes = static_cast<u32>(bootloader_.size());
    VUQ_DEBUG(target, "installing secondary bootloader", log::Field("tile_count", tile_count),
              log::Field("bootloader_bytes", u64{image_bytes}));
    // The control register is zeroed before any data word is written.
    VUQ_TRY(device.write_config(autoloader_control_register, 0));
    for (u32 i = 0; i < image_bytes / 4; ++i) {
        VUQ_TRY(
            device.write_config(autoloader_data_register, load_le32(bootloader_, 4 * usize{i})));
        if (i % autoloader_words_per_status_read == autoloader_words_per_status_read - 1)
            VUQ_TRY(device.read_config(autoloader_control_register));
    }
    // Number of bootloader blocks in the padded image; one block gives 1.
    const u32 kib = image_bytes / static_cast<u32>(bootloader_block);
    // Index of the last data word, kept to its low 6 bits: an image of 256 words gives 255 & 0x3F
    // = 63.
    const u32 load_pointer = (image_bytes / 4 - 1) & 0x3F;
    // For the load step the block count sits from bit 10 upward; the broadcast descriptor below
    // carries it unshifted beside autoloader_broadcast_base.
    VUQ_TRY(device.write_config(autoloader_descriptor_register, autoloader_zone | kib << 10));
    VUQ_TRY(
        device.write_config(autoloader_control_register, load_pointer | autoloader_load_command));
    VUQ_TRY(device.wait_autoloader(autoloader_wait_limit));
    VUQ_TRY(device.write_config(autoloader_descriptor_register,
                                autoloader_zone | autoloader_broadcast_base | kib));
    // load guarantees tile_count is at least 1, so this cannot wrap; with 4 tiles, 3 << 9 = 0x600
    // goes into the control word.
    const u32 last_tile = static_cast<u32>(tile_count) - 1;
    VUQ_TRY(device.write_config(autoloader_control_register,
                                load_pointer | autoloader_broadcast_command | last_tile << 9));
    return device.wait_autoloader(autoloader_wait_limit);
}

// Each batch rebuilds the transport buffer: a slot table at the front, then the framed images
// packed from slot_table_size on, then one doorbell ring and a wait for it to clear.
Result<void> Loader::submit_batches(const package::Application& app,
                                    std::span<u8> transport) const {
    const Device& device = device_;
    // load has already checked that the tile count is a whole number of batches, so no tiles are
    // left over.
    const u64 batches = app.tiles.size() / tiles_per_batch;
    for (u64 batch = 0; batch < batches; ++batch) {
        const u64 first = batch * tiles_per_batch;
        // Zeroing each time keeps slot entries and bytes of the previous batch out of this one.
        std::fill(transport.begin(), transport.end(), u8{0});
        u64 cursor = slot_table_size;
        for (u64 slot = 0; slot < tiles_per_batch; ++slot) {
            const package::TileImage& tile = app.tiles[first + slot];
            const std::optional<u32> lowest = lowest_segment_address(tile);
            // A nullopt from a tile with no segments compares unequal too, so such a tile is
            // rejected with "None" in the message.
            if (lowest != secondary_loader_address) {
                return std::unexpected(DriverError::invalid(fmt::format(
                    "tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
                    optional_text(lowest), secondary_loader_address)));
            }
            VUQ_TRY_ASSIGN(std::vector<u8> image, app.tile_image(tile.physical_tile));
            // Images shorter than min_tile_image_size are zero-padded before framing; longer ones
            // are framed as they are.
            if (image.size() < min_tile_image_size)
                image.resize(min_tile_image_size, 0);
            VUQ_TRY_ASSIGN(const std::vector<u8> framed, frame_tile(tile.physical_tile, image));
            // Written as a subtraction from the space left rather than cursor + size, so the sum
            // cannot overflow.
            if (framed.size() > transport.size() - cursor)
                return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
            // Slot entry k is 8 bytes: the byte offset of its framed image within the buffer, then
            // the number of frames.
            store_le32(transport, 8 * slot, static_cast<u32>(cursor));
            store_le32(transport, 8 * slot + 4, static_cast<u32>(framed.size() / frame_size));
            std::copy(framed.begin(), framed.end(),
                      transport.begin() + static_cast<std::ptrdiff_t>(cursor));
            cursor += framed.size();
        }
        full_fence();
        VUQ_DEBUG(target, "submitting application tile batch", log::Field("batch", batch),
                  log::Field("first_tile", first), log::Field("transport_bytes", cursor));
        VUQ_TRY(device.set_mark(batch_doorbell_mark));
        // The next batch zeroes and refills the same buffer, so the doorbell must be clear before
        // the loop goes on.
        VUQ_TRY(wait_doorbell_clear(device, fmt::format("bootloader batch {}", batch)));
    }
    return {};
}

// Order matters: bootloader first, then the host attachment, the transport buffer, the attachment
// and the guard; they are destroyed in reverse on every return, and the guard's destructor
// restores registers if the load stops early.
Result<void> Loader::load(const package::Application& app, u32 final_mark) const {
    const Device& device = device_;
    VUQ_TRY(app.validate());
    const u64 tile_count = app.tiles.size();
    VUQ_INFO(target, "loading application", log::Field("tile_count", tile_count),
             log::Field("final_mark", final_mark));
    // Rejects zero tiles, a partial last batch and counts above max_loader_tiles before anything
    // is written to the device.
    if (tile_count == 0 || tile_count % tiles_per_batch != 0 || tile_count > max_loader_tiles)
        return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));

    VUQ_TRY(install_bootloader(tile_count));
    VUQ_TRY(device.write_config(host_attach_control_register, host_attach_control_value));
    VUQ_TRY_ASSIGN(HostBuffer transport, HostBuffer::create(transport_size));
    VUQ_TRY_ASSIGN(const BufferAttachment attachment,
                   BufferAttachment::create(device, transport_buffer_index, transport.data(),
                                            transport.size()));
    VUQ_TRY_ASSIGN(const ExchangeBufferGuard guard, ExchangeBufferGuard::create(device));
    // Only the first eight exchange-buffer instances are returned to operation for the batch
    // transfers.
    VUQ_TRY(guard.restore_primary());

    VUQ_TRY(submit_batches(app, transport.bytes_mut()));

    // The whole buffer, slot table included, becomes the sentinel byte before the doorbell rings
    // once more.
    std::ranges::fill(transport.bytes_mut(), execute_sentinel_byte);
    full_fence();
    // The doorbell must already be clear from the last batch; if not, the error names this step.
    VUQ_TRY(wait_doorbell_clear(device, "before execute sentinel"));
    VUQ_TRY(device.set_mark(batch_doorbell_mark));
    VUQ_TRY(wait_doorbell_clear(device, "execute sentinel"));

    // A final_mark of 0 means the batch count: 8 tiles with 4 tiles per batch set mark 2.
    const u32 mark = final_mark != 0 ? final_mark : static_cast<u32>(tile_count / tiles_per_batch);
    VUQ_TRY(device.set_mark(mark));
    VUQ_TRY(wait_doorbell_clear(device, "application initial sync"));

    // Called directly so a failed restore is reported to the caller; the guard's destructor then
    // writes the same values again.
    VUQ_TRY(guard.restore_all());
    VUQ_INFO(target, "application loaded and initial synchronization completed",
             log::Field("tile_count", tile_count));
    return {};
}

}  // namespace vuq::driver
