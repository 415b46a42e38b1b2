#pragma once

// The application loader. It installs the SDK's secondary bootloader into
// every tile through the card's hardware autoloader, then streams each tile's
// load image to the running bootloaders through the transport (a pinned host
// buffer attached as host buffer 0) in batches of 64 tiles, ends with the
// execute sentinel (a transport of 0xFF bytes) and the final mark, and waits
// for the device to answer each doorbell on 0x302c. For the whole load an
// exchange-buffer guard keeps the card's exchange buffers parked.
//
// The loader, an attachment and the guard work through a view of the device
// (`Device::borrow`): the device may be moved while they live, but must stay
// open until they are gone.
//
// Transport during a batch (little-endian, a wire format shared with the
// bootloader): slot s's u32 frame offset and u32 frame count at 8*s, zero up
// to 4096, then the framed images of slots 0..63 back to back. A frame is
// 1024 bytes: frame index, physical tile, flags (last frame 0x08000000), a
// zero word, 992 payload bytes, 16 bytes of 0xFF.

#include <array>
#include <chrono>
#include <span>
#include <vector>

#include "vuq/driver/device.hpp"
#include "vuq/driver/error.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {

inline constexpr u32 bootloader_address = 0x4c000;
inline constexpr u64 bootloader_max_bytes = 4096;
inline constexpr u64 bootloader_block = 1024;
inline constexpr u32 secondary_loader_address = 0x4c010;
inline constexpr u64 tiles_per_batch = 64;
inline constexpr u64 max_loader_tiles = 2048;
inline constexpr u64 transport_size = 0x2842000;
inline constexpr u32 transport_buffer_index = 0;
inline constexpr u64 slot_table_size = 0x1000;
inline constexpr u64 min_tile_image_size = 0x4134;
inline constexpr u64 frame_size = 1024;
inline constexpr u64 frame_payload_size = 0x3E0;
inline constexpr u32 last_frame_flag = 0x08000000;
inline constexpr u32 ccsr_register = 0x2000;
inline constexpr u32 ccsr_loader_bits = 0x402;
inline constexpr u32 host_attach_control_register = 0x3044;
inline constexpr u32 host_attach_control_value = 0x800;
inline constexpr u32 autoloader_descriptor_register = 0x206c;
inline constexpr u32 autoloader_data_register = 0x2070;
inline constexpr std::chrono::seconds autoloader_wait_limit{2};
inline constexpr u32 exchange_buffer_instances = 16;

// A pinned host buffer: a private anonymous read-write mapping, populated when
// mapped and zero-filled; unmapped when released.
class HostBuffer {
  public:
    // "allocate pinned host buffer" when the mapping fails (also for size 0).
    static Result<HostBuffer> create(u64 size);

    HostBuffer(HostBuffer&& other) noexcept;
    HostBuffer& operator=(HostBuffer&& other) noexcept;
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    ~HostBuffer();

    u8* data() const { return data_; }
    u64 size() const { return size_; }
    std::span<u8> bytes_mut() { return {data_, static_cast<usize>(size_)}; }

  private:
    HostBuffer(u8* data, u64 size) : data_(data), size_(size) {}
    void release();

    u8* data_;
    u64 size_;
};

// One host buffer visible to the card under an index; detached (outcome
// ignored) when released.
class BufferAttachment {
  public:
    static Result<BufferAttachment> create(const Device& device, u32 index, u8* address, u64 size);

    BufferAttachment(BufferAttachment&&) noexcept = default;
    BufferAttachment& operator=(BufferAttachment&&) = delete;
    BufferAttachment(const BufferAttachment&) = delete;
    BufferAttachment& operator=(const BufferAttachment&) = delete;
    ~BufferAttachment();

    u32 index() const { return index_; }

  private:
    BufferAttachment(const Device& device, u32 index) : device_(device.borrow()), index_(index) {}

    Device device_;  // a view; not open once moved from
    u32 index_;
};

// Parks the 16 exchange-buffer control registers and clears the CCSR bits
// 0x402 while the loader runs; releasing it restores everything (errors
// dropped).
class ExchangeBufferGuard {
  public:
    static Result<ExchangeBufferGuard> create(const Device& device);

    ExchangeBufferGuard(ExchangeBufferGuard&&) noexcept = default;
    ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
    ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
    ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
    ~ExchangeBufferGuard();

    // Instances 0..7 back to their operational words.
    Result<void> restore_primary() const;
    // All 16 instances and CCSR.
    Result<void> restore_all() const;

    const std::array<u32, exchange_buffer_instances>& operational() const { return operational_; }
    u32 saved_ccsr() const { return saved_ccsr_; }

  private:
    explicit ExchangeBufferGuard(const Device& device) : device_(device.borrow()) {}

    Device device_;  // a view; not open once moved from
    std::array<u32, exchange_buffer_instances> operational_{};
    u32 saved_ccsr_ = 0;
};

class Loader {
  public:
    // Takes the bootloader's single non-empty load segment at 0x4c000 (at most
    // 4096 bytes of file data) from the bytes of the SDK's bootloader file.
    static Result<Loader> create(const Device& device, std::span<const u8> bootloader_elf);

    // Loads a package; `final_mark` 0 means the number of batches.
    Result<void> load(const package::Application& app, u32 final_mark) const;
    Result<void> install_bootloader(u64 tile_count) const;

    // The bootloader's file data zero-padded to a multiple of 1024 bytes.
    const std::vector<u8>& bootloader() const { return bootloader_; }

  private:
    Loader(const Device& device, std::vector<u8> bootloader)
        : device_(device.borrow()), bootloader_(std::move(bootloader)) {}

    Result<void> submit_batches(const package::Application& app, std::span<u8> transport) const;

    Device device_;  // a view
    std::vector<u8> bootloader_;
};

// The padded bootloader image of an ELF file, without a device: what
// `Loader::create` keeps.
Result<std::vector<u8>> read_bootloader_image(std::span<const u8> bootloader_elf);

// A tile image cut into 1024-byte frames for the bootloader.
Result<std::vector<u8>> frame_tile(u32 physical_tile, std::span<const u8> image);

}  // namespace vuq::driver
