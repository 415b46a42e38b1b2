#pragma once

// Files in memory for the writer and reader, and a realistic package.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vuq/package/application.capnp.h"
#include "vuq/package/application.hpp"
#include "vuq/support/le.hpp"

namespace vuq::package::testing {

// An in-memory file: `handle()` gives an owned descriptor of it to hand over,
// `bytes()` and `text()` read what it holds, whatever the holder of the
// handle did.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("vuq-package-test", MFD_CLOEXEC)) {
        EXPECT_TRUE(fd_) << "memfd_create failed";
    }
    explicit MemoryFile(const std::vector<u8>& contents) : MemoryFile() {
        EXPECT_EQ(::pwrite(fd_.get(), contents.data(), contents.size(), 0),
                  static_cast<ssize_t>(contents.size()));
    }

    int fd() const { return fd_.get(); }

    UniqueFd handle() const {
        // A fresh open file description, positioned at the start.
        const std::string path = "/proc/self/fd/" + std::to_string(fd_.get());
        return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }

    std::vector<u8> bytes() const {
        struct stat st {};
        EXPECT_EQ(::fstat(fd_.get(), &st), 0);
        std::vector<u8> out(static_cast<usize>(st.st_size));
        EXPECT_EQ(::pread(fd_.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

    std::string text() const {
        const std::vector<u8> held = bytes();
        return {held.begin(), held.end()};
    }

  private:
    UniqueFd fd_;
};

// A cycle profile whose `tiles` is a list of `count` structs of no size: one
// tag word in the file, however many it claims.
inline std::vector<u8> empty_struct_tiles(u32 count) {
    constexpr usize words = 5;
    std::vector<u8> message(8 + 8 * words, 0);
    store_le32(message, 4, words);
    const std::span<u8> seg(message.data() + 8, 8 * words);
    store_le64(seg, 0, (u64{2} << 32) | (u64{1} << 48));  // root: 2 data words, 1 pointer
    store_le32(seg, 8, 3);                                // schema version
    store_le64(seg, 16, 1);                               // clock rate
    // The pointer (word 3): an inline-composite list of no words, tag at word 4.
    store_le64(seg, 3 * 8, 1 | (u64{7} << 32));
    store_le64(seg, 4 * 8, u64{count} << 2);
    return message;
}

// Message words by hand: a struct pointer, an inline-composite list pointer
// and the tag of its elements, each to a target right after it.
constexpr u64 struct_pointer(u64 data_words, u64 pointers) {
    return (data_words << 32) | (pointers << 48);
}
constexpr u64 composite_list_pointer(u64 words) {
    return 1 | (u64{7} << 32) | (words << 35);
}
constexpr u64 composite_tag(u64 count, u64 data_words, u64 pointers) {
    return (count << 2) | (data_words << 32) | (pointers << 48);
}

// One message of one segment: `words`, then `padding` words of zeros.
inline std::vector<u8> hand_made_message(const std::vector<u64>& words, usize padding) {
    const usize size = words.size() + padding;
    std::vector<u8> message(8 + 8 * size, 0);
    store_le32(message, 4, static_cast<u32>(size));
    const std::span<u8> seg(message.data() + 8, 8 * size);
    for (usize i = 0; i < words.size(); ++i)
        store_le64(seg, 8 * i, words[i]);
    return message;
}

// The reader is charged a word for each struct of no size that it walks: a
// message that lets it walk `count` of them holds a quarter as many words.
inline usize walkable_padding(u32 count) {
    return count / 4 + 64;
}

// The words of a cycle profile of `tile` alone with one sample, whose cycles
// are the word `cycles` (start in the low half, end in the high), up to its
// step's metadata: a list of `entries` structs of `pointers` pointers and no
// data, whose words the caller appends.
inline std::vector<u64> one_sample_words(u32 tile, u64 cycles, u32 entries, u32 pointers) {
    return {
        struct_pointer(2, 1),                             // root: version, clock; tiles
        3,                                                // schema version
        1,                                                // clock rate
        composite_list_pointer(2),                        // tiles
        composite_tag(1, 1, 1),                           //
        tile,                                             // physical tile
        composite_list_pointer(2),                        // samples
        composite_tag(1, 1, 1),                           //
        cycles,                                           // start and end cycle
        struct_pointer(2, 3),                             // the step
        0,                                                // local index, phase
        0,                                                // epoch, kind
        0,                                                // operation: none
        0,                                                // kernel: none
        composite_list_pointer(u64{pointers} * entries),  // metadata
        composite_tag(entries, 0, pointers),              //
    };
}

// A cycle profile of tile 0 with one sample, from cycle 0 to 0, whose step's
// metadata is a list of `count` structs of no size: entries without a name
// or value, one tag word however many.
inline std::vector<u8> empty_metadata_entries(u32 count) {
    return hand_made_message(one_sample_words(0, 0, count, 0), walkable_padding(count));
}

// A memory profile of tile 0 whose regions are a list of `count` structs of
// no size, at address 0 each.
inline std::vector<u8> empty_regions(u32 count) {
    return hand_made_message(
        {
            struct_pointer(2, 1),               // root: version, window; tiles
            1 | (u64{tile_memory_base} << 32),  // schema version, memory base
            tile_memory_size,                   // memory size
            composite_list_pointer(2),          // tiles
            composite_tag(1, 1, 1),             //
            0,                                  // logical and physical tile 0
            composite_list_pointer(0),          // regions
            composite_tag(count, 0, 0),         //
        },
        walkable_padding(count));
}

// Runs `body` in a child whose address space ends `headroom` bytes above
// what it has mapped, and gives the child's exit status: 0 when `body` gave
// true, 1 when it gave false, 90 when the limit could not be set, 128 and
// the number of a signal that ended it.
inline int status_in_small_address_space(rlim_t headroom, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::ifstream status("/proc/self/status");
        rlim_t mapped = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmSize:"))
                mapped = std::stoull(line.substr(7)) * 1024;
        }
        const rlimit limit{mapped + headroom, RLIM_INFINITY};
        if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(90);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::vector<u8> write_to_bytes(const Application& app) {
    MemoryFile file;
    auto written = app.write(file.handle());
    EXPECT_TRUE(written) << written.error().display();
    return file.bytes();
}

inline Result<Application> read_from_bytes(const std::vector<u8>& bytes) {
    MemoryFile file(bytes);
    return Application::read(file.handle());
}

// Rewrites a written message whose root is a `Root`: `edit` changes a copy
// of its root.
template <typename Root = wire::Application>
std::vector<u8> edit_message(const std::vector<u8>& bytes,
                             const std::function<void(typename Root::Builder)>& edit) {
    std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(capnp::word));
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    capnp::MallocMessageBuilder builder;
    builder.setRoot(reader.getRoot<Root>());
    edit(builder.getRoot<Root>());
    const auto flat = capnp::messageToFlatArray(builder);
    const auto raw = flat.asBytes();
    return {raw.begin(), raw.end()};
}

inline std::vector<u8> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Deterministic bytes that zstd cannot shrink.
inline std::vector<u8> noise(usize size, u32 seed) {
    std::vector<u8> out(size);
    u32 x = seed * 2654435761u + 1;
    for (u8& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    return out;
}

// A package shaped like a packaged GEMM: several tiles sharing a runtime blob,
// per-tile data blobs (one compressible, one not, one empty), bindings in
// all three groups, a host protocol with calls, entry points and device
// configuration writes.
inline Application realistic_package() {
    Application app;
    app.compiler_version = "0.1.0+gemm";
    std::vector<u8> runtime(4096);
    for (usize i = 0; i < runtime.size(); ++i)
        runtime[i] = static_cast<u8>(i / 16);
    const u64 runtime_blob = app.add_blob(runtime);
    const u64 empty_blob = app.add_blob({});
    const u32 physical[] = {0, 2, 65, 130, 1471};
    for (usize t = 0; t < std::size(physical); ++t) {
        const u64 data_blob = app.add_blob(noise(512 + 64 * t, static_cast<u32>(t)));
        app.tiles.push_back(TileImage{.physical_tile = physical[t],
                                      .entry_point = 0x4c010,
                                      .command_address = 0x50160,
                                      .diagnostic_address = 0x4c000,
                                      .segments = {
                                          {.address = 0x4c000,
                                           .memory_size = 0x18,
                                           .blob = runtime_blob,
                                           .blob_offset = 0,
                                           .file_size = 0x18,
                                           .flags = 1},
                                          {.address = 0x58000,
                                           .memory_size = 0x1000,
                                           .blob = runtime_blob,
                                           .blob_offset = 0x18,
                                           .file_size = 0xf00,
                                           .flags = 2},
                                          {.address = 0xa0000,
                                           .memory_size = static_cast<u32>(512 + 64 * t),
                                           .blob = data_blob,
                                           .blob_offset = 0,
                                           .file_size = static_cast<u32>(512 + 64 * t),
                                           .flags = 3},
                                          {.address = 0x80000,
                                           .memory_size = 0x400,
                                           .blob = empty_blob,
                                           .blob_offset = 0,
                                           .file_size = 0,
                                           .flags = 4},
                                      }});
    }
    app.inputs = {
        {.name = "lhs",
         .dtype = "f32",
         .shape = {64, 64},
         .slices = {{.tile = 0, .tile_address = 0xa0000, .file_offset = 0, .size = 512},
                    {.tile = 2, .tile_address = 0xa0000, .file_offset = 512, .size = 512}}},
        {.name = "rhs",
         .dtype = "f32",
         .shape = {64, 64},
         .slices = {{.tile = 65, .tile_address = 0xa0000, .file_offset = 0, .size = 512}}},
    };
    app.outputs = {
        {.name = "out",
         .dtype = "f32",
         .shape = {64, 64},
         .slices = {{.tile = 1471, .tile_address = 0xa0000, .file_offset = 0, .size = 0x300}}}};
    app.weights = {{.name = "scale", .dtype = "u32", .shape = {}, .slices = {}}};
    app.host_exchange = HostExchange{
        .startup_mark = 0x5a5a,
        .command_page = 1,
        .command_offset = 0,
        .pages = {{.index = 1, .size = 4096}, {.index = 0, .size = 0x10000}},
        .attach_order = {1, 0},
        .calls =
            {{.name = "gemm",
              .command = 1,
              .phases = 3,
              .inputs = {{.page = 0, .page_offset = 0, .file_offset = 0, .size = 0x8000}},
              .outputs = {{.page = 0, .page_offset = 0x8000, .file_offset = 0, .size = 0x4000}}}},
    };
    app.entry_points = {{.name = "main", .command = 1, .external_syncs = 0},
                        {.name = "stream", .command = 2, .external_syncs = 3}};
    app.device_config_writes = {{.offset = 0x100, .value = 7}, {.offset = 0x0, .value = 1}};
    return app;
}

}  // namespace vuq::package::testing
