#pragma once

// Small inputs for the loader tests: ELF files with chosen program headers and
// packages whose tiles begin at the secondary-loader address.

#include <optional>
#include <vector>

#include "vuq/package/application.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver::testing {

struct ElfSegment {
    u32 type = 1;  // PT_LOAD
    u32 address = 0x4c000;
    u32 memory_size = 0;
    std::vector<u8> data;
    // Where the file data lies; by default right after what comes before it.
    std::optional<u32> file_offset;
};

// A 32-bit little-endian ELF executable with these program headers and no
// sections.
inline std::vector<u8> make_elf(const std::vector<ElfSegment>& segments) {
    constexpr u32 header_size = 52;
    constexpr u32 program_header_size = 32;
    std::vector<u8> bytes = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    append_le16(bytes, 2);  // ET_EXEC
    append_le16(bytes, 0x5151);
    append_le32(bytes, 1);
    append_le32(bytes, 0x4c000);                             // entry
    append_le32(bytes, segments.empty() ? 0 : header_size);  // program header offset
    append_le32(bytes, 0);                                   // no section headers
    append_le32(bytes, 0);
    append_le16(bytes, header_size);
    append_le16(bytes, program_header_size);
    append_le16(bytes, static_cast<u16>(segments.size()));
    append_le16(bytes, 40);
    append_le16(bytes, 0);
    append_le16(bytes, 0);
    u32 data_offset = header_size + program_header_size * static_cast<u32>(segments.size());
    std::vector<u8> data;
    for (const ElfSegment& segment : segments) {
        append_le32(bytes, segment.type);
        append_le32(bytes, segment.file_offset.value_or(data_offset));
        append_le32(bytes, segment.address);
        append_le32(bytes, segment.address);
        append_le32(bytes, static_cast<u32>(segment.data.size()));
        append_le32(bytes, segment.memory_size);
        append_le32(bytes, 5);
        append_le32(bytes, 4);
        data.insert(data.end(), segment.data.begin(), segment.data.end());
        data_offset += static_cast<u32>(segment.data.size());
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// The stand-in bootloader: three instruction words at 0x4c000.
inline std::vector<u8> standin_bootloader() {
    const u32 words[] = {0x41800003, 0x40C00000, 0x43A00000};
    return make_elf({{.memory_size = 12, .data = words_to_le_bytes(words)}});
}

// Image bytes whose every byte tells its position.
inline std::vector<u8> pattern(usize size, u8 salt = 0) {
    std::vector<u8> bytes(size);
    for (usize i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>(i * 7 + i / 251 + salt);
    return bytes;
}

// `tile_count` tiles, physical ids 0.., each one segment of `image` at 0x4c010.
inline package::Application make_app(usize tile_count, const std::vector<u8>& image) {
    package::Application app;
    const u64 blob = app.add_blob(image);
    for (usize t = 0; t < tile_count; ++t) {
        package::TileImage tile;
        tile.physical_tile = static_cast<u32>(t);
        tile.entry_point = 0x4c010;
        tile.segments.push_back(package::Segment{.address = 0x4c010,
                                                 .memory_size = static_cast<u32>(image.size()),
                                                 .blob = blob,
                                                 .file_size = static_cast<u32>(image.size())});
        app.tiles.push_back(std::move(tile));
    }
    return app;
}

}  // namespace vuq::driver::testing
