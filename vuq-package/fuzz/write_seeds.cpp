// Writes a few valid package files into a directory, as the starting corpus of
// the reader fuzzer: mutations of real packages reach far deeper into the
// reader than random bytes do.

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "vuq/package/application.hpp"

using namespace vuq;
using namespace vuq::package;

namespace {

Application minimal() {
    Application app;
    app.tiles.push_back({.physical_tile = 0,
                         .entry_point = 0x4c010,
                         .command_address = 0,
                         .diagnostic_address = 0,
                         .segments = {}});
    return app;
}

Application with_everything() {
    Application app;
    std::vector<u8> code(2048);
    for (usize i = 0; i < code.size(); ++i)
        code[i] = static_cast<u8>(i * 7 / 64);
    const u64 code_blob = app.add_blob(code);
    const u64 data_blob = app.add_blob({1, 2, 3, 4, 5, 6, 7, 8});
    const u64 empty_blob = app.add_blob({});
    for (u32 tile : {0u, 1u, 64u}) {
        app.tiles.push_back({.physical_tile = tile,
                             .entry_point = 0x4c010,
                             .command_address = 0x50160,
                             .diagnostic_address = 0x4c000,
                             .segments = {{0x4c000, 0x800, code_blob, 0, 0x800, 1},
                                          {0xa0000, 0x10, data_blob, 0, 8, 2},
                                          {0x80000, 0, empty_blob, 0, 0, 3}}});
    }
    app.inputs = {{"lhs", "f32", {4, 4}, {{0, 0xa0000, 0, 8}}}};
    app.outputs = {{"out", "f32", {4, 4}, {{64, 0xa0000, 0, 8}}}};
    app.weights = {{"w", "u32", {1}, {}}};
    app.host_exchange = {.startup_mark = 9,
                         .command_page = 0,
                         .command_offset = 0,
                         .pages = {{0, 64}, {1, 4096}},
                         .attach_order = {0, 1},
                         .calls = {{"run", 1, 2, {{1, 0, 0, 64}}, {{1, 64, 0, 64}}}}};
    app.entry_points = {{"main", 1, 0}, {"sync", 2, 1}};
    app.device_config_writes = {{0x10, 1}, {0x14, 2}};
    return app;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::pair<const char*, Application> seeds[] = {{"minimal", minimal()},
                                                         {"everything", with_everything()}};
    for (const auto& [name, app] : seeds) {
        const std::string path = std::string(argv[1]) + "/" + name + ".package";
        const auto written = app.write(
            UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
        if (!written) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().display().c_str());
            return 1;
        }
    }
    return 0;
}
