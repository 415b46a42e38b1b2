// Writing a package file: the message is filled completely in memory, in the
// order of the records, and reaches the file in one pass at the end, so a
// failure before that leaves the file as it was handed over.

#include <capnp/message.h>

#include <span>

#include "blob_codec.hpp"
#include "message_io.hpp"
#include "vuq/package/application.capnp.h"
#include "vuq/package/application.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::package {
namespace {

// Copies each tile into the entry of the same index. The caller must have sized `out` to
// `tiles.size()` entries, as `build_message` does through `initTiles`, so `out[i]` stays inside
// the list.
void write_tiles(capnp::List<wire::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
    for (unsigned i = 0; i < tiles.size(); ++i) {
        const TileImage& tile = tiles[i];
        auto image = out[i];
        image.setPhysicalTile(tile.physical_tile);
        image.setEntryPoint(tile.entry_point);
        image.setCommandAddress(tile.command_address);
        image.setDiagnosticAddress(tile.diagnostic_address);
        // The segment list is allocated in the message at its final length before any entry is
        // set. Its length comes from the tile's own vector, so each `segments[k]` below exists.
        auto segments = image.initSegments(list_size(tile.segments.size()));
        for (unsigned k = 0; k < tile.segments.size(); ++k) {
            const Segment& segment = tile.segments[k];
            auto wire_segment = segments[k];
            wire_segment.setAddress(segment.address);
            wire_segment.setMemorySize(segment.memory_size);
            // validate bounds the index by the blob count, which the message
            // limits far below 2^32.
            wire_segment.setBlobIndex(static_cast<u32>(segment.blob));
            wire_segment.setBlobOffset(segment.blob_offset);
            wire_segment.setFileSize(segment.file_size);
            wire_segment.setFlags(segment.flags);
        }
    }
}

// The same layout serves the inputs, outputs and weights. The shape is copied value by value, and
// each slice field by field, into lists sized from the binding's vectors.
void write_bindings(capnp::List<wire::Binding>::Builder out, const std::vector<Binding>& bindings) {
    for (unsigned i = 0; i < bindings.size(); ++i) {
        const Binding& binding = bindings[i];
        auto wire_binding = out[i];
        wire_binding.setName(capnp_text(binding.name));
        wire_binding.setDtype(capnp_text(binding.dtype));
        auto shape = wire_binding.initShape(list_size(binding.shape.size()));
        for (unsigned k = 0; k < binding.shape.size(); ++k)
            shape.set(k, binding.shape[k]);
        auto slices = wire_binding.initSlices(list_size(binding.slices.size()));
        for (unsigned k = 0; k < binding.slices.size(); ++k) {
            const RegionSlice& slice = binding.slices[k];
            auto wire_slice = slices[k];
            wire_slice.setTile(slice.tile);
            wire_slice.setTileAddress(slice.tile_address);
            wire_slice.setFileOffset(slice.file_offset);
            wire_slice.setSize(slice.size);
        }
    }
}

// This is shared by a call's inputs and outputs. `out` must already hold `slices.size()` entries,
// since it is indexed without a bounds check here.
void write_host_slices(capnp::List<wire::HostSlice>::Builder out,
                       const std::vector<HostSlice>& slices) {
    for (unsigned i = 0; i < slices.size(); ++i) {
        auto slice = out[i];
        slice.setPage(slices[i].page);
        slice.setPageOffset(slices[i].page_offset);
        slice.setFileOffset(slices[i].file_offset);
        slice.setSize(slices[i].size);
    }
}

// Scalars are set first. Each list (pages, attach order, calls) is then initialised at the length
// of its source vector and filled in order.
void write_host_exchange(wire::HostExchange::Builder out, const HostExchange& host) {
    out.setStartupMark(host.startup_mark);
    out.setCommandPage(host.command_page);
    out.setCommandOffset(host.command_offset);
    auto pages = out.initPages(list_size(host.pages.size()));
    for (unsigned i = 0; i < host.pages.size(); ++i) {
        pages[i].setIndex(host.pages[i].index);
        pages[i].setSize(host.pages[i].size);
    }
    auto attach = out.initAttachOrder(list_size(host.attach_order.size()));
    for (unsigned i = 0; i < host.attach_order.size(); ++i)
        attach.set(i, host.attach_order[i]);
    auto calls = out.initCalls(list_size(host.calls.size()));
    for (unsigned i = 0; i < host.calls.size(); ++i) {
        const HostCall& call = host.calls[i];
        auto wire_call = calls[i];
        wire_call.setName(capnp_text(call.name));
        wire_call.setCommand(call.command);
        wire_call.setPhases(call.phases);
        // Each `init` call gives the list its final length before `write_host_slices` fills it, so
        // the helper never grows a list.
        write_host_slices(wire_call.initInputs(list_size(call.inputs.size())), call.inputs);
        write_host_slices(wire_call.initOutputs(list_size(call.outputs.size())), call.outputs);
    }
}

// Each blob is compressed once, into the compressor's buffer, and its digest
// is the one `add_blob` computed: the message copies the bytes it stores.
Result<void> write_blobs(capnp::List<wire::Blob>::Builder out, const std::vector<Blob>& blobs) {
    // One compressor serves every blob. The span it returns is read only before the next
    // `compress` call in this loop.
    BlobCompressor compressor;
    for (unsigned i = 0; i < blobs.size(); ++i) {
        const Blob& blob = blobs[i];
        auto wire_blob = out[i];
        wire_blob.setSha256(as_data(blob.digest));
        wire_blob.setUncompressedSize(blob.bytes.size());
        // A failing compression returns its error from `write_blobs` at once. The blobs after it
        // stay unset, and no later list is built.
        VUQ_TRY_ASSIGN(const std::span<const u8> frame, compressor.compress(blob.bytes));
        VUQ_DEBUG("vuq_package", "encoded package blob", log::Field("blob", usize{i}),
                  log::Field("raw_bytes", blob.bytes.size()),
                  log::Field("compressed_bytes", frame.size()));
        // ZSTD is kept only when the frame is strictly smaller than the raw bytes. For example, a
        // 4096-byte blob that compresses to 4096 or 4100 bytes is stored RAW. An empty blob is
        // also stored RAW, because no frame size is below 0.
        if (frame.size() < blob.bytes.size()) {
            wire_blob.setCodec(wire::BlobCodec::ZSTD);
            wire_blob.setData(as_data(frame));
        } else {
            wire_blob.setCodec(wire::BlobCodec::RAW);
            wire_blob.setData(as_data(blob.bytes));
        }
    }
    return {};
}

// Fills the message; the build digest it stamps.
Result<Digest> build_message(const Application& app, wire::Application::Builder root) {
    // Header fields come from package constants. Blobs are written before everything else because
    // `write_blobs` is the only step here that can fail, so a failure happens before any other
    // list is built.
    root.setSchemaVersion(package_schema_version);
    root.setCompilerVersion(capnp_text(app.compiler_version));
    root.setTarget(package_target);
    root.setTileMemoryBase(tile_memory_base);
    root.setTileMemorySize(tile_memory_size);
    VUQ_TRY(write_blobs(root.initBlobs(list_size(app.blobs.size())), app.blobs));
    write_tiles(root.initTiles(list_size(app.tiles.size())), app.tiles);
    write_bindings(root.initInputs(list_size(app.inputs.size())), app.inputs);
    write_bindings(root.initOutputs(list_size(app.outputs.size())), app.outputs);
    write_bindings(root.initWeights(list_size(app.weights.size())), app.weights);
    write_host_exchange(root.initHostExchange(), app.host_exchange);
    auto entries = root.initEntryPoints(list_size(app.entry_points.size()));
    for (unsigned i = 0; i < app.entry_points.size(); ++i) {
        entries[i].setName(capnp_text(app.entry_points[i].name));
        entries[i].setCommand(app.entry_points[i].command);
        entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
    }
    auto writes = root.initDeviceConfigWrites(list_size(app.device_config_writes.size()));
    for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
        writes[i].setOffset(app.device_config_writes[i].offset);
        writes[i].setValue(app.device_config_writes[i].value);
    }
    // `build_digest` takes no arguments and so is computed from the Application, not read back
    // from the message. The same value is both stored in the root and returned for the log.
    const Digest digest = app.build_digest();
    root.setBuildDigest(as_data(digest));
    return digest;
}

}  // namespace

// `validate` runs before anything is built. The casts and list sizes in the helpers rely on what
// it accepts, including the bound on blob indexes that the 32-bit cast needs.
Result<void> Application::write(UniqueFd output) const {
    VUQ_TRY(validate());
    VUQ_INFO("vuq_package", "writing application package", log::Field("tiles", tiles.size()),
             log::Field("blobs", blobs.size()));
    // The callback receives the root builder. The digest that `build_message` returns becomes the
    // result of `write_built_message`, and any error from either one returns from `write` before
    // the success log.
    VUQ_TRY_ASSIGN(const Digest digest, write_built_message<wire::Application>(
                                            output.get(), [&](wire::Application::Builder root) {
                                                return build_message(*this, root);
                                            }));
    VUQ_INFO("vuq_package", "application package written",
             log::Field("digest", hex_digest(digest)));
    return {};
}

}  // namespace vuq::package
