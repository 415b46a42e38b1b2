// The build digest identifies a package by its records. It is fed field by
// field in declaration order and never assembled in memory; blob contents take
// part only through their digests, so the writer and the reader (which
// recomputes blob digests from the restored bytes) agree.

#include <string_view>

#include "sha256.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/le.hpp"

namespace vuq::package {
namespace {

// Holds one Sha256 state that every method feeds straight into, so the digest depends only on the
// order of calls. Integers go in as fixed-width little-endian bytes, so the result does not change
// with the host's byte order.
class DigestStream {
  public:
    void u32_le(u32 value) {
        u8 bytes[4];
        store_le32(bytes, 0, value);
        hash_.update(bytes);
    }
    void u64_le(u64 value) {
        u8 bytes[8];
        store_le64(bytes, 0, value);
        hash_.update(bytes);
    }
    // A list's element count or a text's byte length.
    void hash_len(u64 length) { u64_le(length); }
    // Prefixes the text with its 8-byte length so that neighbouring texts cannot trade bytes: the
    // names "ab" then "c" hash differently from "a" then "bc".
    void hash_string(std::string_view value) {
        hash_len(value.size());
        raw(value);
    }
    // Adds the bytes with no length prefix. hash_string calls it after writing its own prefix, and
    // hash_entry_points calls it for a fixed marker.
    void raw(std::string_view bytes) {
        hash_.update({reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
    }
    void bytes(std::span<const u8> bytes) { hash_.update(bytes); }
    Digest finish() { return hash_.finish(); }

  private:
    Sha256 hash_;
};

// Every list, nested ones included, is preceded by its count. Moving a segment from one tile to
// the next therefore changes the digest, even though the flat sequence of segment fields would
// stay the same.
void hash_tiles(DigestStream& s, const std::vector<TileImage>& tiles) {
    s.hash_len(tiles.size());
    for (const TileImage& tile : tiles) {
        s.u32_le(tile.physical_tile);
        s.u32_le(tile.entry_point);
        s.u32_le(tile.command_address);
        s.u32_le(tile.diagnostic_address);
        s.hash_len(tile.segments.size());
        for (const Segment& segment : tile.segments) {
            s.u32_le(segment.address);
            s.u32_le(segment.memory_size);
            s.u64_le(segment.blob);
            s.u64_le(segment.blob_offset);
            s.u32_le(segment.file_size);
            s.u32_le(segment.flags);
        }
    }
}

// Called three times by build_digest, for inputs, outputs and weights. Because each list starts
// with its count, a binding moved from one list to the next changes the digest.
void hash_bindings(DigestStream& s, const std::vector<Binding>& bindings) {
    s.hash_len(bindings.size());
    for (const Binding& binding : bindings) {
        s.hash_string(binding.name);
        s.hash_string(binding.dtype);
        s.hash_len(binding.shape.size());
        for (u32 dimension : binding.shape)
            s.u32_le(dimension);
        s.hash_len(binding.slices.size());
        for (const RegionSlice& slice : binding.slices) {
            s.u32_le(slice.tile);
            s.u32_le(slice.tile_address);
            s.u64_le(slice.file_offset);
            s.u64_le(slice.size);
        }
    }
}

void hash_host_slices(DigestStream& s, const std::vector<HostSlice>& slices) {
    s.hash_len(slices.size());
    for (const HostSlice& slice : slices) {
        s.u32_le(slice.page);
        s.u64_le(slice.page_offset);
        s.u64_le(slice.file_offset);
        s.u64_le(slice.size);
    }
}

// The slices of each call are hashed as two counted lists, inputs before outputs. Swapping a
// call's inputs and outputs therefore changes the digest.
void hash_host_exchange(DigestStream& s, const HostExchange& host) {
    s.u32_le(host.startup_mark);
    s.u32_le(host.command_page);
    s.u64_le(host.command_offset);
    s.hash_len(host.pages.size());
    for (const HostPage& page : host.pages) {
        s.u32_le(page.index);
        s.u64_le(page.size);
    }
    s.hash_len(host.attach_order.size());
    for (u32 index : host.attach_order)
        s.u32_le(index);
    s.hash_len(host.calls.size());
    for (const HostCall& call : host.calls) {
        s.hash_string(call.name);
        s.u32_le(call.command);
        s.u32_le(call.phases);
        hash_host_slices(s, call.inputs);
        hash_host_slices(s, call.outputs);
    }
}

void hash_entry_points(DigestStream& s, const std::vector<EntryPoint>& entry_points) {
    s.hash_len(entry_points.size());
    for (const EntryPoint& entry : entry_points) {
        s.hash_string(entry.name);
        s.u32_le(entry.command);
        // External syncs are optional: an entry without them contributes only
        // its name and command.
        if (entry.external_syncs != 0) {
            // The marker is hashed raw and followed by the count. When the count is zero, neither
            // goes in.
            s.raw("external-syncs");
            s.u32_le(entry.external_syncs);
        }
    }
}

}  // namespace

// The reader recomputes this digest after validate and compares it with the stored one. Changing
// any step here, or the order of the steps, makes every existing package fail with "build digest
// mismatch".
Digest Application::build_digest() const {
    DigestStream s;
    // These header values are the compiled-in constants, not fields of this object; the reader's
    // check_header has already required the file's values to equal them.
    s.u32_le(package_schema_version);
    s.hash_string(package_target);
    s.u32_le(tile_memory_base);
    s.u32_le(tile_memory_size);
    s.hash_string(compiler_version);
    s.hash_len(blobs.size());
    // Only the digests go in, in list order. The order matters because segments name blobs by
    // index, so reordering the blobs changes the digest.
    for (const Blob& blob : blobs)
        s.bytes(blob.digest);
    hash_tiles(s, tiles);
    hash_bindings(s, inputs);
    hash_bindings(s, outputs);
    hash_bindings(s, weights);
    hash_host_exchange(s, host_exchange);
    hash_entry_points(s, entry_points);
    s.hash_len(device_config_writes.size());
    for (const DeviceConfigWrite& write : device_config_writes) {
        s.u32_le(write.offset);
        s.u32_le(write.value);
    }
    return s.finish();
}

}  // namespace vuq::package
