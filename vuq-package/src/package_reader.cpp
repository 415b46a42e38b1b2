// Reading a package file. The file comes from outside: every pointer may be
// broken, every count may lie and every text may be any bytes. The message
// library bounds-checks pointers and counts (its exceptions become Capnp),
// texts are checked for UTF-8 here, and nothing is reserved on the strength of
// a number in the file alone. The blobs' recorded sizes are added up before
// any blob is decompressed, so a small file cannot make the reader produce
// more bytes than a whole package may hold.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "blob_codec.hpp"
#include "message_io.hpp"
#include "sha256.hpp"
#include "vuq/package/application.capnp.h"
#include "vuq/package/application.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::package {
namespace {

std::unexpected<PackageError> invalid(std::string message) {
    return std::unexpected(PackageError::invalid(std::move(message)));
}

// The field name appears only in the error and the offending bytes are never echoed. On success
// the text is copied out, so it outlives the message.
Result<std::string> read_text(capnp::Text::Reader value, std::string_view field) {
    const std::string_view bytes(value.begin(), value.size());
    if (!is_valid_utf8(bytes)) {
        return std::unexpected(
            PackageError::utf8(std::string("invalid byte sequence in ").append(field)));
    }
    return std::string(bytes);
}

// This is a view into the message's words and stays valid only while the ReadMessage lives.
std::span<const u8> bytes_of(capnp::Data::Reader data) {
    return {data.begin(), data.size()};
}

// ranges::equal compares lengths as well as bytes. A stored digest of the wrong length, an empty
// one included, is therefore a mismatch and is never read out of bounds.
bool digest_matches(capnp::Data::Reader stored, const Digest& computed) {
    return std::ranges::equal(bytes_of(stored), computed);
}

Result<std::vector<u8>> decode_blob(wire::Blob::Reader blob) {
    const auto data = bytes_of(blob.getData());
    // Switching on the raw number means a codec the schema does not define reaches default and is
    // reported with its own value.
    const auto codec = static_cast<u16>(blob.getCodec());
    switch (codec) {
        case static_cast<u16>(wire::BlobCodec::RAW):
            return std::vector<u8>(data.begin(), data.end());
        case static_cast<u16>(wire::BlobCodec::ZSTD):
            // The recorded size is only an upper bound. Shorter content comes back at its real
            // length, while longer content fails as dstSize_tooSmall.
            return decompress_blob(data, blob.getUncompressedSize());
        default:
            return std::unexpected(PackageError::schema_enum(codec));
    }
}

// The bytes a blob holds once read: its recorded size when compressed, its
// data otherwise.
u64 blob_size(wire::Blob::Reader blob) {
    // For ZSTD this counts the claimed size, not the frame size, so the total check bounds the
    // worst case before any decoding. An unknown codec counts its data size here and fails later
    // in decode_blob.
    if (blob.getCodec() == wire::BlobCodec::ZSTD)
        return blob.getUncompressedSize();
    return blob.getData().size();
}

Result<void> check_blob_total(capnp::List<wire::Blob>::Reader blobs) {
    u64 total = 0;
    for (wire::Blob::Reader blob : blobs) {
        const u64 size = blob_size(blob);
        // This is written as a subtraction so that a claimed size near 2^64 cannot wrap the sum.
        // total never exceeds the limit, so limit - total never underflows: with a limit of 100
        // and a total of 90, a size of 11 fails.
        if (size > max_package_file_bytes - total) {
            return invalid(fmt::format("blobs hold more than the {} bytes allowed for a package",
                                       max_package_file_bytes));
        }
        total += size;
    }
    return {};
}

Result<void> read_blobs(capnp::List<wire::Blob>::Reader blobs, Application& app) {
    // The total is checked over every blob before the first one is decoded, so no blob expands
    // before the claims of all the others have been seen.
    VUQ_TRY(check_blob_total(blobs));
    for (wire::Blob::Reader blob : blobs) {
        VUQ_TRY_ASSIGN(std::vector<u8> bytes, decode_blob(blob));
        // The digest covers the decoded bytes, so a RAW blob and a ZSTD blob with the same content
        // share a digest.
        const Digest digest = sha256(bytes);
        if (!digest_matches(blob.getSha256(), digest))
            return invalid("blob digest mismatch");
        // The map insert happens before push_back, so the index it records is the one the blob is
        // about to take. A second blob with equal content fails the insert and is rejected.
        if (!app.blob_indices.emplace(digest, app.blobs.size()).second) {
            return invalid("duplicate package blob digest");
        }
        app.blobs.push_back(Blob{digest, std::move(bytes)});
    }
    return {};
}

std::vector<TileImage> read_tiles(capnp::List<wire::TileImage>::Reader tiles) {
    std::vector<TileImage> out;
    // Reading a list charges the traversal limit, one word per element even for empty structs.
    // That limit is a multiple of the message's word count, so this reservation grows only with
    // the file.
    out.reserve(tiles.size());
    for (wire::TileImage::Reader tile : tiles) {
        // The numbers are copied as read. read_records runs validate over the assembled
        // Application afterwards.
        TileImage image{.physical_tile = tile.getPhysicalTile(),
                        .entry_point = tile.getEntryPoint(),
                        .command_address = tile.getCommandAddress(),
                        .diagnostic_address = tile.getDiagnosticAddress(),
                        .segments = {}};
        const auto segments = tile.getSegments();
        image.segments.reserve(segments.size());
        for (wire::Segment::Reader segment : segments) {
            image.segments.push_back(Segment{.address = segment.getAddress(),
                                             .memory_size = segment.getMemorySize(),
                                             .blob = segment.getBlobIndex(),
                                             .blob_offset = segment.getBlobOffset(),
                                             .file_size = segment.getFileSize(),
                                             .flags = segment.getFlags()});
        }
        out.push_back(std::move(image));
    }
    return out;
}

Result<std::vector<Binding>> read_bindings(capnp::List<wire::Binding>::Reader bindings) {
    std::vector<Binding> out;
    out.reserve(bindings.size());
    for (wire::Binding::Reader binding : bindings) {
        // Both texts are read before the record is built, because either read can fail and return
        // early.
        VUQ_TRY_ASSIGN(std::string name, read_text(binding.getName(), "binding name"));
        VUQ_TRY_ASSIGN(std::string dtype, read_text(binding.getDtype(), "binding dtype"));
        Binding record{
            .name = std::move(name), .dtype = std::move(dtype), .shape = {}, .slices = {}};
        const auto shape = binding.getShape();
        record.shape.reserve(shape.size());
        for (u32 dimension : shape)
            record.shape.push_back(dimension);
        const auto slices = binding.getSlices();
        record.slices.reserve(slices.size());
        for (wire::RegionSlice::Reader slice : slices) {
            record.slices.push_back(RegionSlice{.tile = slice.getTile(),
                                                .tile_address = slice.getTileAddress(),
                                                .file_offset = slice.getFileOffset(),
                                                .size = slice.getSize()});
        }
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader slices) {
    std::vector<HostSlice> out;
    out.reserve(slices.size());
    for (wire::HostSlice::Reader slice : slices) {
        out.push_back(HostSlice{.page = slice.getPage(),
                                .page_offset = slice.getPageOffset(),
                                .file_offset = slice.getFileOffset(),
                                .size = slice.getSize()});
    }
    return out;
}

Result<HostExchange> read_host_exchange(wire::HostExchange::Reader host) {
    HostExchange out{.startup_mark = host.getStartupMark(),
                     .command_page = host.getCommandPage(),
                     .command_offset = host.getCommandOffset(),
                     .pages = {},
                     .attach_order = {},
                     .calls = {}};
    const auto pages = host.getPages();
    out.pages.reserve(pages.size());
    for (wire::HostPage::Reader page : pages) {
        out.pages.push_back(HostPage{.index = page.getIndex(), .size = page.getSize()});
    }
    const auto attach = host.getAttachOrder();
    out.attach_order.reserve(attach.size());
    for (u32 index : attach)
        out.attach_order.push_back(index);
    const auto calls = host.getCalls();
    out.calls.reserve(calls.size());
    for (wire::HostCall::Reader call : calls) {
        VUQ_TRY_ASSIGN(std::string name, read_text(call.getName(), "host call name"));
        // Only the name can fail: the slices hold plain numbers, so read_host_slices returns them
        // directly.
        out.calls.push_back(HostCall{.name = std::move(name),
                                     .command = call.getCommand(),
                                     .phases = call.getPhases(),
                                     .inputs = read_host_slices(call.getInputs()),
                                     .outputs = read_host_slices(call.getOutputs())});
    }
    return out;
}

Result<std::vector<EntryPoint>> read_entry_points(capnp::List<wire::EntryPoint>::Reader entries) {
    std::vector<EntryPoint> out;
    out.reserve(entries.size());
    for (wire::EntryPoint::Reader entry : entries) {
        VUQ_TRY_ASSIGN(std::string name, read_text(entry.getName(), "entry point name"));
        out.push_back(EntryPoint{.name = std::move(name),
                                 .command = entry.getCommand(),
                                 .external_syncs = entry.getExternalSyncs()});
    }
    return out;
}

// The version is compared before the target text is read. A package of another schema version
// therefore fails with the header error, while a target of invalid UTF-8 in a matching version
// fails as Utf8.
Result<void> check_header(wire::Application::Reader root) {
    if (root.getSchemaVersion() != package_schema_version) {
        return invalid("incompatible package header");
    }
    VUQ_TRY_ASSIGN(const std::string target, read_text(root.getTarget(), "target"));
    if (target != package_target || root.getTileMemoryBase() != tile_memory_base ||
        root.getTileMemorySize() != tile_memory_size) {
        return invalid("incompatible package header");
    }
    return {};
}

// Blobs are read before tiles, and everything is read before validate and the digest comparison.
// The digest is computed from the assembled Application and reaches blob contents only through
// digests already checked against their bytes.
Result<Application> read_records(wire::Application::Reader root) {
    VUQ_TRY(check_header(root));
    Application app;
    VUQ_TRY_ASSIGN(app.compiler_version, read_text(root.getCompilerVersion(), "compiler version"));
    VUQ_TRY(read_blobs(root.getBlobs(), app));
    app.tiles = read_tiles(root.getTiles());
    VUQ_TRY_ASSIGN(app.inputs, read_bindings(root.getInputs()));
    VUQ_TRY_ASSIGN(app.outputs, read_bindings(root.getOutputs()));
    VUQ_TRY_ASSIGN(app.weights, read_bindings(root.getWeights()));
    VUQ_TRY_ASSIGN(app.host_exchange, read_host_exchange(root.getHostExchange()));
    VUQ_TRY_ASSIGN(app.entry_points, read_entry_points(root.getEntryPoints()));
    // There is no reserve here, so the vector grows one element at a time as writes are read.
    for (wire::DeviceConfigWrite::Reader write : root.getDeviceConfigWrites()) {
        app.device_config_writes.push_back(
            {.offset = write.getOffset(), .value = write.getValue()});
    }
    // validate runs before the digest comparison, so a structural error is reported as itself
    // rather than as a digest mismatch.
    VUQ_TRY(app.validate());
    if (!digest_matches(root.getBuildDigest(), app.build_digest())) {
        return invalid("build digest mismatch");
    }
    return app;
}

// Every size the reader allocates for comes from the file, bounded by the
// package limits; memory can still run out below them.
Result<Application> read_message(int fd) {
    // guard_memory is the outer guard, so running out of memory while reading the words or while
    // building the records becomes Io. guard_capnp sits inside it and turns the message library's
    // exceptions on malformed pointers into Capnp.
    return guard_memory([&]() -> Result<Application> {
        // The message's total size is capped before any segment is read.
        VUQ_TRY_ASSIGN(ReadMessage message, ReadMessage::from_fd(fd, max_package_file_bytes));
        // Every Reader views the words of message, and read_records copies all it keeps into the
        // Application before message goes out of scope.
        return guard_capnp([&]() { return read_records(message.root<wire::Application>()); });
    });
}

}  // namespace

// Logs once on entry and, only on success, a second time with counts. A failure returns without a
// second log line.
Result<Application> Application::read(UniqueFd input) {
    VUQ_INFO("vuq_package", "reading application package");
    auto app = read_message(input.get());
    if (!app)
        return app;
    VUQ_INFO("vuq_package", "application package read", log::Field("tiles", app->tiles.size()),
             log::Field("blobs", app->blobs.size()), log::Field("compiler", app->compiler_version));
    return app;
}

}  // namespace vuq::package
