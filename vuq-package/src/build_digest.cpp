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

class DigestStream {
  public:
    void u32_le(u32 value) {
        u8 bytes[4];
        store_le32(bytes, 0, value);
        hash_.update(bytes);
    }
    // hash_len
    void u64_le(u64 value) {
        u8 bytes[8];
        store_le64(bytes, 0, value);
        hash_.update(bytes);
    }
    void count(usize n) { u64_le(n); }
    // hash_string
    void text(std::string_view value) {
        u64_le(value.size());
        raw(value);
    }
    void raw(std::string_view bytes) {
        hash_.update({reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
    }
    void bytes(std::span<const u8> bytes) { hash_.update(bytes); }
    Digest finish() { return hash_.finish(); }

  private:
    Sha256 hash_;
};

void hash_tiles(DigestStream& s, const std::vector<TileImage>& tiles) {
    s.count(tiles.size());
    for (const TileImage& tile : tiles) {
        s.u32_le(tile.physical_tile);
        s.u32_le(tile.entry_point);
        s.u32_le(tile.command_address);
        s.u32_le(tile.diagnostic_address);
        s.count(tile.segments.size());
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

void hash_bindings(DigestStream& s, const std::vector<Binding>& bindings) {
    s.count(bindings.size());
    for (const Binding& binding : bindings) {
        s.text(binding.name);
        s.text(binding.dtype);
        s.count(binding.shape.size());
        for (u32 dimension : binding.shape)
            s.u32_le(dimension);
        s.count(binding.slices.size());
        for (const RegionSlice& slice : binding.slices) {
            s.u32_le(slice.tile);
            s.u32_le(slice.tile_address);
            s.u64_le(slice.file_offset);
            s.u64_le(slice.size);
        }
    }
}

void hash_host_slices(DigestStream& s, const std::vector<HostSlice>& slices) {
    s.count(slices.size());
    for (const HostSlice& slice : slices) {
        s.u32_le(slice.page);
        s.u64_le(slice.page_offset);
        s.u64_le(slice.file_offset);
        s.u64_le(slice.size);
    }
}

void hash_host_exchange(DigestStream& s, const HostExchange& host) {
    s.u32_le(host.startup_mark);
    s.u32_le(host.command_page);
    s.u64_le(host.command_offset);
    s.count(host.pages.size());
    for (const HostPage& page : host.pages) {
        s.u32_le(page.index);
        s.u64_le(page.size);
    }
    s.count(host.attach_order.size());
    for (u32 index : host.attach_order)
        s.u32_le(index);
    s.count(host.calls.size());
    for (const HostCall& call : host.calls) {
        s.text(call.name);
        s.u32_le(call.command);
        s.u32_le(call.phases);
        hash_host_slices(s, call.inputs);
        hash_host_slices(s, call.outputs);
    }
}

void hash_entry_points(DigestStream& s, const std::vector<EntryPoint>& entry_points) {
    s.count(entry_points.size());
    for (const EntryPoint& entry : entry_points) {
        s.text(entry.name);
        s.u32_le(entry.command);
        // External syncs are optional: an entry without them contributes only
        // its name and command.
        if (entry.external_syncs != 0) {
            s.raw("external-syncs");
            s.u32_le(entry.external_syncs);
        }
    }
}

}  // namespace

Digest Application::build_digest() const {
    DigestStream s;
    s.u32_le(package_schema_version);
    s.text(package_target);
    s.u32_le(tile_memory_base);
    s.u32_le(tile_memory_size);
    s.text(compiler_version);
    s.count(blobs.size());
    for (const Blob& blob : blobs)
        s.bytes(blob.digest);
    hash_tiles(s, tiles);
    hash_bindings(s, inputs);
    hash_bindings(s, outputs);
    hash_bindings(s, weights);
    hash_host_exchange(s, host_exchange);
    hash_entry_points(s, entry_points);
    s.count(device_config_writes.size());
    for (const DeviceConfigWrite& write : device_config_writes) {
        s.u32_le(write.offset);
        s.u32_le(write.value);
    }
    return s.finish();
}

}  // namespace vuq::package
