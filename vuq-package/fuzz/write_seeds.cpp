// Writes a few valid files of one kind into a directory, as the starting
// corpus of that kind's reader fuzzer: mutations of real files reach far
// deeper into a reader than random bytes do. The kinds are packages, cycle
// profiles (one of each granularity's shape) and memory profiles.

#include <fcntl.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/package/application.hpp"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"

using namespace vuq;
using namespace vuq::package;

namespace {

// A single tile with no segments, and every other record left at its default.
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
    // i * 7 / 64 rises in runs of nine or ten equal bytes, for example i = 0..9 all give 0. The
    // last value is 2047 * 7 / 64 = 223, so no value wraps in the u8 cast.
    std::vector<u8> code(2048);
    for (usize i = 0; i < code.size(); ++i)
        code[i] = static_cast<u8>(i * 7 / 64);
    const u64 code_blob = app.add_blob(code);
    const u64 data_blob = app.add_blob({1, 2, 3, 4, 5, 6, 7, 8});
    // The three contents differ, so add_blob appends each one, giving positions 0, 1 and 2. The
    // last blob holds zero bytes.
    const u64 empty_blob = app.add_blob({});
    // Every tile shares the same three blobs. The code segment covers the whole 0x800-byte blob.
    // The data segment holds 0x10 bytes but takes only 8 from its blob, so its last 8 bytes are
    // zero. The third segment has memory_size 0, which makes it empty.
    for (u32 tile : {0u, 1u, 64u}) {
        app.tiles.push_back({.physical_tile = tile,
                             .entry_point = 0x4c010,
                             .command_address = 0x50160,
                             .diagnostic_address = 0x4c000,
                             .segments = {{0x4c000, 0x800, code_blob, 0, 0x800, 1},
                                          {0xa0000, 0x10, data_blob, 0, 8, 2},
                                          {0x80000, 0, empty_blob, 0, 0, 3}}});
    }
    // The input reads tile 0 and the output reads tile 64, both at 0xa0000 where the data segment
    // lies. The weight has no slices. All three names differ, since binding names are unique
    // across the three lists.
    app.inputs = {{"lhs", "f32", {4, 4}, {{0, 0xa0000, 0, 8}}}};
    app.outputs = {{"out", "f32", {4, 4}, {{64, 0xa0000, 0, 8}}}};
    app.weights = {{"w", "u32", {1}, {}}};
    // The command word lies at offset 0 of the 64-byte page 0. The call's input and output take
    // adjacent 64-byte ranges of the 4096-byte page 1, at offsets 0 and 64.
    app.host_exchange = {.startup_mark = 9,
                         .command_page = 0,
                         .command_offset = 0,
                         .pages = {{0, 64}, {1, 4096}},
                         .attach_order = {0, 1},
                         .calls = {{"run", 1, 2, {{1, 0, 0, 64}}, {{1, 64, 0, 64}}}}};
    // "main" has no external synchronisation, while "sync" has one.
    app.entry_points = {{"main", 1, 0}, {"sync", 2, 1}};
    // Both offsets are multiples of 4 and differ, as DeviceConfigWrite requires.
    app.device_config_writes = {{0x10, 1}, {0x14, 2}};
    return app;
}

CycleSample sample(ProfileStep step, u32 start, u32 end) {
    return {.step = std::move(step), .start_cycle = start, .end_cycle = end};
}

// Positional arguments keep the long sample lists below short. Empty texts and metadata are passed
// as they are.
ProfileStep step(u32 index, u32 phase, u32 epoch, std::string operation, ProfileStepKind kind,
                 std::string kernel, std::vector<ProfileMetadata> metadata) {
    return {.local_index = index,
            .phase = phase,
            .epoch = epoch,
            .operation = std::move(operation),
            .kind = kind,
            .kernel = std::move(kernel),
            .metadata = std::move(metadata)};
}

// One "graph" step per tile.
ProfileReport graph_profile() {
    // Tile 1471 is the highest physical tile below profile_tile_count. Every sample starts at
    // cycle 100 and ends at 900 + tile, so tile 1471 ends at 2371.
    ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    for (u32 tile : {0u, 1u, 1471u}) {
        report.tiles.push_back(
            {.physical_tile = tile,
             .samples = {sample(step(0, 0, 0, "graph", ProfileStepKind::Compute, "", {}), 100,
                                900 + tile)}});
    }
    return report;
}

// Synchronisation and compacted exchange per epoch, one step per compute or
// idle phase; with `per_transfer`, the exchange steps name every transfer as
// step granularity does.
ProfileReport phase_profile(bool per_transfer) {
    ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
    for (u32 tile : {0u, 65u}) {
        // The metadata is rebuilt for each tile, so the per-transfer entries are added to it only
        // once. Every name in it differs from the others, as the reader requires within a step.
        std::vector<ProfileMetadata> exchange = {{"active", "true"},
                                                 {"send_count", "1"},
                                                 {"receive_count", "1"},
                                                 {"send_bytes", "16384"},
                                                 {"receive_bytes", "16384"}};
        if (per_transfer) {
            exchange.push_back({"send_0", "tensor=3,destination_tile=1,bytes=16384"});
            exchange.push_back({"receive_0", "tensor=4,source_tile=1,bytes=16384"});
        }
        exchange.push_back({"next_kernel", "gemm_f32_init_large_rows"});
        exchange.push_back({"next_role", "inner-block-0"});
        // The four samples follow one another without a gap: [base, base+400], [base+400,
        // base+450], [base+450, base+9000], then a zero-length idle at base+9000. For tile 65 this
        // runs from 65000 to 74000. Each sample starts at the end of the one before it on its
        // tile, which the reader requires.
        const u32 base = 1000 * tile;
        report.tiles.push_back(
            {.physical_tile = tile,
             .samples = {
                 sample(step(0, 0, 0,
                             "sync before exchange for gemm_f32_init_large_rows (inner-block-0)",
                             ProfileStepKind::Synchronization, "",
                             {{"active", "true"}, {"next_kernel", "gemm_f32_init_large_rows"}}),
                        base, base + 400),
                 sample(step(1, 0, 0, "exchange for gemm_f32_init_large_rows (inner-block-0)",
                             ProfileStepKind::Exchange, "", exchange),
                        base + 400, base + 450),
                 sample(step(2, 1, 0, "GEMM block (0, 0) inner block 0", ProfileStepKind::Compute,
                             "gemm_f32_init_large_rows",
                             {{"role", "inner-block-0"},
                              {"shape", "13x64x64"},
                              {"active_commands", "1"}}),
                        base + 450, base + 9000),
                 sample(step(3, 2, 0, "idle during gemm_f32_acc (inner-block-1)",
                             ProfileStepKind::Idle, "", {{"active", "false"}}),
                        base + 9000, base + 9000),
             }});
    }
    return report;
}

MemoryProfile memory_profile() {
    MemoryProfile profile{
        .memory_base = tile_memory_base, .memory_size = tile_memory_size, .tiles = {}};
    // Logical tile n maps to physical tile 1471 - n, giving 1471, 1470 and 0. Both numberings stay
    // below 1472 and list each tile once.
    for (u16 tile : {u16{0}, u16{1}, u16{1471}}) {
        // The last region runs from 0xe7ff0 to 0xe8000, which is exactly tile_memory_end. The
        // middle region lives to the largest u64 phase. The last region lives from phase 0 to
        // phase 0, has an empty name and names no tensor.
        profile.tiles.push_back({.logical_tile = tile,
                                 .physical_tile = static_cast<u16>(1471 - tile),
                                 .regions = {{.address = 0x50000,
                                              .size = 0x4000,
                                              .category = "exchange_staging",
                                              .name = "tensor 5 staging for phase 2",
                                              .tensor = 5,
                                              .live_from = 2,
                                              .live_until = 3},
                                             {.address = 0xa0000,
                                              .size = 0x3400,
                                              .category = "home",
                                              .name = "left",
                                              .tensor = 1,
                                              .live_from = 0,
                                              .live_until = ~u64{0}},
                                             {.address = 0xe7ff0,
                                              .size = 0x10,
                                              .category = "home",
                                              .name = "",
                                              .tensor = std::nullopt,
                                              .live_from = 0,
                                              .live_until = 0}}});
    }
    return profile;
}

// Writes one seed file with `write`, which takes over the descriptor.
bool write_seed(const std::string& path, const std::function<Result<void>(UniqueFd)>& write) {
    // The descriptor is opened with O_TRUNC, so an existing seed of the same name is overwritten.
    // The mode 0644 applies only to a newly created file.
    const auto written =
        write(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
    if (!written)
        std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().display().c_str());
    return written.has_value();
}

template <typename Record>
auto writer_of(const Record& record) {
    // The lambda holds `record` by reference. It is called inside write_seed, while the caller's
    // local record still exists.
    return [&record](UniqueFd file) { return record.write(std::move(file)); };
}

}  // namespace

int main(int argc, char** argv) {
    // With any argument count other than two, kind stays empty and fails the check below.
    const std::string_view kind = argc == 3 ? argv[1] : "";
    if (kind != "package" && kind != "cycle-profile" && kind != "memory-profile") {
        std::fprintf(stderr, "usage: %s package|cycle-profile|memory-profile DIRECTORY\n", argv[0]);
        return 2;
    }
    // The file names are appended directly to this string, so the slash is what separates
    // directory from name.
    const std::string directory = std::string(argv[2]) + "/";
    bool written = true;
    if (kind == "package") {
        const Application small = minimal();
        const Application everything = with_everything();
        // && stops at the first seed that fails, so the later seeds are not written.
        written = write_seed(directory + "minimal.package", writer_of(small)) &&
                  write_seed(directory + "everything.package", writer_of(everything));
    } else if (kind == "cycle-profile") {
        const ProfileReport graph = graph_profile();
        const ProfileReport phase = phase_profile(false);
        const ProfileReport step = phase_profile(true);
        // The clock rate is 1, not 0, because the cycle profile reader refuses a zero clock rate.
        // With no tiles, the file holds no samples.
        const ProfileReport empty{.clock_hz = 1, .tiles = {}};
        written = write_seed(directory + "graph.profile", writer_of(graph)) &&
                  write_seed(directory + "phase.profile", writer_of(phase)) &&
                  write_seed(directory + "step.profile", writer_of(step)) &&
                  write_seed(directory + "empty.profile", writer_of(empty));
    } else {
        const MemoryProfile regions = memory_profile();
        // The window is kept at the tile memory because the memory profile reader refuses any
        // other window.
        const MemoryProfile empty{
            .memory_base = tile_memory_base, .memory_size = tile_memory_size, .tiles = {}};
        written = write_seed(directory + "regions.memory", writer_of(regions)) &&
                  write_seed(directory + "empty.memory", writer_of(empty));
    }
    // The exit status is 0 when every seed was written, 1 when one failed and 2 for a usage error.
    return written ? 0 : 1;
}
