#pragma once

// The application package in memory: every tile's load image as segments over a
// content-addressed blob store, the host bindings, the host exchange protocol,
// entry points and device configuration writes. Every tile number here is a
// physical tile.

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vuq/package/error.hpp"
#include "vuq/support/types.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::package {

// A SHA-256 digest.
using Digest = std::array<u8, 32>;

// Header constants of a package: not record fields, but digested, written and
// checked on reading.
inline constexpr u32 package_schema_version = 2;
inline constexpr const char* package_target = "vuq21";
inline constexpr u32 tile_memory_base = 0x4c000;
inline constexpr u32 tile_memory_size = 0x9c000;
inline constexpr u32 tile_memory_end = tile_memory_base + tile_memory_size;

// The longest package message read, 1 GiB. The memory of all 1472 tiles,
// every byte a distinct blob, is under 900 MiB; the records and the
// compressor's few bytes of overhead per blob fit in the rest.
inline constexpr u64 max_package_file_bytes = u64{1} << 30;

// Host exchange limits that validation holds a package to, so that nothing
// later on reserves memory or pins pages on the strength of a larger number:
// the card takes a page's size as a 32-bit number and compares 16-bit
// synchronisation marks, and a call's input or output bytes (up to the end of
// its furthest slice) are held whole in memory.
inline constexpr u64 max_host_page_bytes = 0xFFFF'FFFF;
inline constexpr u32 max_startup_mark = 0xFFFF;
inline constexpr u64 max_host_call_bytes = u64{1} << 32;
// The card reaches host memory through 32-bit host offsets, a 4 KiB page
// number above 12 bits of offset into it: it never uses more than 4 GiB of
// host pages, each counted in whole 4 KiB pages, so no package may ask the
// host to pin more.
inline constexpr u64 card_host_page_bytes = 4096;
inline constexpr u64 max_host_pages_bytes = u64{1} << 32;

struct Blob {
    Digest digest{};  // SHA-256 of `bytes`
    std::vector<u8> bytes;

    bool operator==(const Blob&) const = default;
};

struct Segment {
    u32 address = 0;
    u32 memory_size = 0;  // 0 makes an empty segment
    u64 blob = 0;         // position in Application::blobs
    u64 blob_offset = 0;
    u32 file_size = 0;  // at most memory_size; the rest of the segment is zero
    u32 flags = 0;      // carried unchanged; the packager marks segment kinds with it

    bool operator==(const Segment&) const = default;
};

struct TileImage {
    u32 physical_tile = 0;
    u32 entry_point = 0;
    u32 command_address = 0;
    u32 diagnostic_address = 0;
    std::vector<Segment> segments;  // applied in list order

    bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
    u32 tile = 0;  // physical tile
    u32 tile_address = 0;
    u64 file_offset = 0;  // offset in the host-side byte image
    u64 size = 0;

    bool operator==(const RegionSlice&) const = default;
};

struct Binding {
    std::string name;   // non-empty, unique across inputs, outputs and weights
    std::string dtype;  // e.g. "u32", "f32"
    std::vector<u32> shape;
    std::vector<RegionSlice> slices;

    bool operator==(const Binding&) const = default;
};

struct HostPage {
    u32 index = 0;  // unique
    u64 size = 0;

    bool operator==(const HostPage&) const = default;
};

struct HostSlice {
    u32 page = 0;
    u64 page_offset = 0;
    u64 file_offset = 0;  // offset in the caller's input or output bytes
    u64 size = 0;

    bool operator==(const HostSlice&) const = default;
};

struct HostCall {
    std::string name;
    u32 command = 0;  // written to the command word to start the call
    u32 phases = 0;   // host-synchronised phases of the call
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;

    bool operator==(const HostCall&) const = default;
};

// A default-constructed HostExchange is the default one: all numbers 0, all
// lists empty.
struct HostExchange {
    u32 startup_mark = 0;
    u32 command_page = 0;    // index of the page holding the 4-byte command word
    u64 command_offset = 0;  // offset of the command word in that page
    std::vector<HostPage> pages;
    std::vector<u32> attach_order;
    std::vector<HostCall> calls;

    bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
    std::string name;
    u32 command = 0;
    u32 external_syncs = 0;  // 0 for none

    bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
    u32 offset = 0;  // a multiple of 4, unique within the list
    u32 value = 0;

    bool operator==(const DeviceConfigWrite&) const = default;
};

struct DigestHash {
    usize operator()(const Digest& digest) const {
        usize h;
        std::memcpy(&h, digest.data(), sizeof h);
        return h;
    }
};

// A default-constructed Application is the default package: compiler version
// "0.1.0" and everything else empty.
struct Application {
    std::string compiler_version = "0.1.0";
    std::vector<Blob> blobs;
    std::vector<TileImage> tiles;  // each physical tile at most once
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::vector<Binding> weights;
    HostExchange host_exchange;
    std::vector<EntryPoint> entry_points;
    std::vector<DeviceConfigWrite> device_config_writes;  // applied in list order
    // Lookup of add_blob, digest to position in `blobs`: never stored, digested
    // or validated; the reader rebuilds it. Only ever looked up, never walked.
    std::unordered_map<Digest, u64, DigestHash> blob_indices;

    // The position of a blob holding exactly `bytes`, appended if there is none.
    u64 add_blob(std::vector<u8> bytes);

    // The first broken package rule as Invalid, in the documented rule order.
    Result<void> validate() const;

    // SHA-256 over the header constants and every record field except the blob
    // bytes (blobs take part by their digests) and `blob_indices`.
    Digest build_digest() const;

    // The flat load image of one tile; its first byte belongs to the lowest
    // segment address of the tile. Meant for a package that passes validate.
    Result<std::vector<u8>> tile_image(u32 physical_tile) const;

    // Writes the package file to `output` (taken over and closed on return),
    // after validating the package. Nothing reaches `output` unless the whole
    // message could be built.
    Result<void> write(UniqueFd output) const;

    // Reads and checks one package file from `input` (taken over and closed on
    // return). Bytes after the message are never read; a message longer than
    // `max_package_file_bytes` is refused before its segments are read, and
    // blobs whose recorded sizes add up to more than that before any of them
    // is decompressed. Running out of memory is an Io error.
    static Result<Application> read(UniqueFd input);

    bool operator==(const Application&) const = default;
};

// 64 lower-case hexadecimal digits, high nibble of each byte first.
std::string hex_digest(const Digest& digest);

}  // namespace vuq::package
