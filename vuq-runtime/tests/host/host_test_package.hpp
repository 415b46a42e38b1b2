#pragma once

// A small package that the loader accepts (64 tiles, every image at the
// secondary-loader address) with a three-phase call "graph": 8 input bytes on
// page 0, and two output slices on page 1 that leave a gap in the result.
// The fake card plays the device side through `play_device`.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/fake_card.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime::testing {

inline constexpr u32 completion_tile = 0;
inline constexpr u32 completion_address = 0x4c100;
inline constexpr u32 call_phases = 3;
// Acknowledgements the device consumes: the start, one per phase, the final.
inline constexpr u64 final_acknowledgement = call_phases + 1;
inline constexpr usize result_size = 28;

inline package::Application small_application(u32 tiles = 64) {
    package::Application app;
    const u64 blob = app.add_blob(std::vector<u8>(16, 0x11));
    for (u32 tile = 0; tile < tiles; ++tile) {
        package::TileImage image;
        image.physical_tile = tile;
        image.entry_point = 0x4c010;
        image.diagnostic_address = completion_address;
        image.segments.push_back({.address = 0x4c010,
                                  .memory_size = 16,
                                  .blob = blob,
                                  .blob_offset = 0,
                                  .file_size = 16,
                                  .flags = 0});
        app.tiles.push_back(image);
    }
    app.inputs.push_back({"left", "f32", {2}, {{1, 0xa0000, 0, 8}}});
    app.outputs.push_back({"result", "f32", {3}, {{2, 0xa0000, 0, 8}, {3, 0xa0040, 24, 4}}});
    app.outputs.push_back(
        {"runtime-completion", "u32", {1}, {{completion_tile, completion_address, 0, 4}}});
    package::HostExchange& host = app.host_exchange;
    host.startup_mark = 1;
    host.command_page = 2;
    host.command_offset = 0;
    host.pages = {{0, 4096}, {1, 4096}, {2, 4096}};
    host.attach_order = {2, 0, 1};
    host.calls.push_back({.name = "graph",
                          .command = 0,
                          .phases = call_phases,
                          .inputs = {{0, 0, 0, 8}},
                          .outputs = {{1, 0, 0, 8}, {1, 16, 24, 4}}});
    return app;
}

// The device side of a good run: the outputs are written during the last
// phase, and the final acknowledgement runs the completion routine.
inline void play_device(FakeCard& card, u64 consumption) {
    if (consumption == call_phases) {
        std::span<u8> page = card.attachment(1);
        for (usize i = 0; i < 20; ++i)
            page[i] = static_cast<u8>(0x40 + i);
    }
    if (consumption == final_acknowledgement) {
        card.tile(completion_tile).states[0] = 3;
        card.tile(completion_tile).memory[completion_address] = 1;
    }
}

inline std::vector<u8> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs on a thread of its own, so that the signals the run blocks stay blocked
// only there.
template <typename F>
auto on_own_thread(F&& body) {
    std::optional<decltype(body())> outcome;
    std::thread thread([&] { outcome.emplace(body()); });
    thread.join();
    return std::move(*outcome);
}

inline const std::vector<u8>& test_bootloader() {
    static const std::vector<u8> bytes =
        read_file(std::string(VUQ_TEST_SDK_ROOT) + "/bin/vuq/tile_bootloader_vuq2.elf");
    return bytes;
}

// An image of one record, 0x1000 := 1, and one for the doorbell, which the
// replay leaves out.
inline std::vector<u8> test_configuration() {
    return {'V',  'U',  'Q', 'C', 'F', 'G', '1', 0, 2, 0, 0, 0,  //
            0x00, 0x10, 0,   0,   1,   0,   0,   0,              //
            0x2c, 0x30, 0,   0,   5,   0,   0,   0};
}

}  // namespace vuq::runtime::testing
