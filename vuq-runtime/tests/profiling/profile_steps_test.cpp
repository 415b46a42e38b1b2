/*
 * Checks how profile_steps and ProfileStepPlanner turn a compiler Schedule and one tile's
 * LoweredTileProgram into profile steps, plus one ProfileBoundary per lowered step, at Graph,
 * Phase and Step granularity. The Graph fixture lays out a five-phase schedule and tile 7's nine
 * lowered steps. The expected names, metadata and flags are worked out by hand from it. Each set
 * boundary flag stands for one profile step, so the number of set flags equals the number of
 * steps. One test writes the steps into a cycle profile on a memory file and reads them back. The
 * last tests drive plan_profile_boundaries and one planner reused across tiles.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "profiling/profile_step_planner.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/runtime/profiling/profile_steps.hpp"

namespace vuq::package {
// Readable failure output for metadata lists and steps.
void PrintTo(const ProfileMetadata& entry, std::ostream* out) {
    *out << entry.name << "=" << entry.value;
}
// GoogleTest finds these PrintTo overloads by argument-dependent lookup, so they have to sit in
// vuq::package beside the types they print. The kind prints as its integer value.
void PrintTo(const ProfileStep& step, std::ostream* out) {
    *out << step.local_index << " phase " << step.phase << " epoch " << step.epoch << " \""
         << step.operation << "\" kind " << static_cast<int>(step.kind) << " kernel \""
         << step.kernel << "\"";
    for (const ProfileMetadata& entry : step.metadata)
        *out << " " << entry.name << "=" << entry.value;
}
}  // namespace vuq::package

namespace vuq::runtime {
namespace {

using compiler::KernelCommand;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using compiler::Transfer;
using package::ProfileMetadata;
using package::ProfileStep;
using package::ProfileStepKind;

// The tile whose lowered program the Graph fixture holds and whose steps most of the tests check.
constexpr u16 tile = 7;

// Every command made here writes tensor 40 from tensors 41 and 42, with shape 64x32, 6 workers and
// alignment 8. That is why launch_entries fits each of them; only the kernel name, role, tile and
// metadata differ.
KernelCommand kernel(u16 on_tile, std::string operation, std::string role,
                     std::map<std::string, std::string> metadata = {}) {
    KernelCommand command;
    command.tile = on_tile;
    command.output = TensorId{40};
    command.inputs = {TensorId{41}, TensorId{42}};
    command.specialization = {std::move(operation), {64, 32}, 6, std::move(role), 8};
    command.metadata = std::move(metadata);
    return command;
}

Phase exchange_phase(std::vector<Transfer> transfers = {}) {
    return {Phase::Exchange{std::move(transfers)}};
}

Phase compute_phase(u64 op, std::vector<KernelCommand> commands) {
    return {Phase::Compute{OpId{op}, std::move(commands)}};
}

// An active row is the entry sync word followed by the return word. An inactive row copies
// compiler::inactive_exchange_row, and the tests show it as active=false on both the sync step and
// the exchange step.
LoweredTileStep exchange_step(u64 phase, u64 epoch, bool active = true) {
    std::vector<u32> row;
    if (active)
        row = {exchange::entry_sync_word, exchange::return_word};
    else
        row.assign(compiler::inactive_exchange_row.begin(), compiler::inactive_exchange_row.end());
    return {LoweredTileStep::Exchange{phase, epoch,
                                      std::make_shared<const std::vector<u32>>(std::move(row))}};
}

// The lowered form of `command` in `phase`, at made-up tile addresses.
LoweredTileStep compute_step(u64 phase, u64 op, const KernelCommand& command) {
    LoweredComputeCommand lowered;
    lowered.op = OpId{op};
    lowered.phase = phase;
    lowered.output = command.output;
    lowered.inputs = command.inputs;
    // These addresses show up in metadata as lowercase hex with a 0x prefix, as in launch_entries.
    lowered.output_address = 0xA0000;
    lowered.input_addresses = {0xA4000, 0xB0040};
    lowered.arguments = command.arguments;
    lowered.specialization = command.specialization;
    lowered.metadata = command.metadata;
    return {LoweredTileStep::Compute{std::move(lowered)}};
}

// Marks a compute phase in which the tile runs no command. It becomes an Idle step named after the
// phase's first command, or after the op when the phase has no command.
LoweredTileStep idle_step(u64 phase, u64 op) {
    return {LoweredTileStep::IdleCompute{OpId{op}, phase}};
}

// Gives the first entry with that name, or nullptr when the step has none.
const ProfileMetadata* find(const ProfileStep& step, std::string_view name) {
    for (const auto& entry : step.metadata) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

std::vector<std::string> names(const ProfileStep& step) {
    std::vector<std::string> out;
    for (const auto& entry : step.metadata)
        out.push_back(entry.name);
    return out;
}

std::vector<std::string> operations(const std::vector<ProfileStep>& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps)
        out.push_back(step.operation);
    return out;
}

// Counts both flags of every boundary. The tests expect one profile step per set flag, so under
// Step the graph's 5 exchange steps with two flags and its 4 compute or idle steps with one flag
// give 14.
usize set_flags(const std::vector<ProfileBoundary>& boundaries) {
    usize count = 0;
    for (const auto& boundary : boundaries)
        count += usize{boundary.after_sync} + usize{boundary.after_step};
    return count;
}

// Phase 0 feeds a GEMM phase with three commands on tile 7; phase 2 has two
// epochs on tile 7 and is followed by another exchange; phase 4 has no
// command on tile 7.
struct Graph {
    KernelCommand first = kernel(tile, "gemm_f32", "accumulate",
                                 {{"label", "mm 0"},
                                  {"layer_name", "dense"},
                                  {"output_block_column", "7"},
                                  {"output_block_row", "3"}});
    // Only first carries layer and block entries; second and third carry just a label. Under Phase
    // the merged step therefore shows first's entries.
    KernelCommand second = kernel(tile, "gemm_f32", "accumulate", {{"label", "mm 1"}});
    KernelCommand third = kernel(tile, "gemm_f32", "accumulate", {{"label", "mm 2"}});
    // other runs on tile 2, comes first in phase 1 and is alone in phase 4. Tile 7's exchange
    // before phase 4 and its idle step are named after it.
    KernelCommand other = kernel(2, "copy_u64", "", {{"layer_name", "copy"}, {"x", "1"}});
    Schedule schedule;
    LoweredTileProgram program;

    Graph() {
        // Only first has launch arguments; they appear as argument_0 and argument_1 on its Step
        // compute step.
        first.arguments = {5, 9};
        schedule.tile_count = 16;
        // Transfers read source, destination, tensor and bytes. For tile 7 the first and third are
        // sends (256 + 64 = 320 bytes) and the second and third are receives (128 + 64 = 192
        // bytes). The self-transfer of tensor 12 counts on both sides, and the fourth, between
        // tiles 4 and 5, counts on neither.
        schedule.phases = {
            exchange_phase({{tile, 3, TensorId{10}, 256},
                            {3, tile, TensorId{11}, 128},
                            {tile, tile, TensorId{12}, 64},
                            {4, 5, TensorId{13}, 32}}),
            compute_phase(1, {other, first, second, third}),
            exchange_phase(),
            exchange_phase(),
            compute_phase(9, {other}),
        };
        program.tile = tile;
        // Epoch 1 of phase 0 and epoch 0 of phase 2 are inactive rows for tile 7. It runs first,
        // second and third in phase 1 and idles in phase 4, where only tile 2 computes.
        program.steps = {
            exchange_step(0, 0),        exchange_step(0, 1, false), compute_step(1, 1, first),
            compute_step(1, 1, second), compute_step(1, 1, third),  exchange_step(2, 0, false),
            exchange_step(2, 1),        exchange_step(3, 0),        idle_step(4, 9),
        };
    }
};

using Metadata = std::vector<ProfileMetadata>;

// Metadata or steps, one list after the other.
template <typename T>
std::vector<T> operator+(std::vector<T> first, const std::vector<T>& then) {
    // Takes the left list by value and appends to that copy, so a + b leaves both operands as they
    // were. It serves Metadata and step lists alike.
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Entries of the graph's steps, worked out by hand. What a compute step of
// any of its commands shows of the launch but the role: they share shape,
// workers, alignment, tensors and (made-up) addresses.
const Metadata launch_entries = {
    {"shape", "64x32"},
    {"worker_count", "6"},
    {"alignment", "8"},
    {"output_tensor", "40"},
    {"output_address", "0xa0000"},
    {"input_0_tensor", "41"},
    {"input_0_address", "0xa4000"},
    {"input_1_tensor", "42"},
    {"input_1_address", "0xb0040"},
};
// The first command's metadata but its label.
const Metadata first_entries = {
    {"layer_name", "dense"}, {"output_block_column", "7"}, {"output_block_row", "3"}};
// Its step under Phase granularity, the first of three on tile 7.
const Metadata first_phase_entries = Metadata{{"role", "accumulate"},
                                              {"shape", "64x32"},
                                              {"worker_count", "6"},
                                              {"active_commands", "3"}} +
                                     first_entries;
// Tile 7's transfers in phase 0: the counts, and one entry each under Step
// granularity.
const Metadata tile_7_counts = {
    {"send_count", "2"}, {"receive_count", "2"}, {"send_bytes", "320"}, {"receive_bytes", "192"}};
// Sends come before receives, each numbered from 0 in the phase's transfer order. Tensor 12's
// self-transfer shows as both send_1 and receive_1.
const Metadata tile_7_transfers = {{"send_0", "tensor=10,destination_tile=3,bytes=256"},
                                   {"send_1", "tensor=12,destination_tile=7,bytes=64"},
                                   {"receive_0", "tensor=11,source_tile=3,bytes=128"},
                                   {"receive_1", "tensor=12,source_tile=7,bytes=64"}};
// The first command as the steps before it name it: a sync keeps its kernel,
// role and layer.
const Metadata sync_gemm = {
    {"next_kernel", "gemm_f32"}, {"next_role", "accumulate"}, {"next_layer_name", "dense"}};
// The exchange step names the next command with a next_ prefix on its kernel, its role and each of
// its entries except the label. The sync keeps only the kernel, the role and the layer entry.
const Metadata next_gemm =
    sync_gemm + Metadata{{"next_output_block_column", "7"}, {"next_output_block_row", "3"}};

// The operations of the graph's tile at phase granularity, worked out by hand:
// its compute phase is one step, each exchange a sync and the exchange.
std::vector<std::string> phase_operations_of_tile_7() {
    // Tile 7's phase 0 exchanges are named after first, its own first command in phase 1, not
    // after other, which comes first in that phase but runs on tile 2. The phase 3 exchanges are
    // named after other because tile 7 has no command in phase 4.
    return {"sync before exchange for gemm_f32 (accumulate)",
            "exchange for gemm_f32 (accumulate)",
            "sync before exchange for gemm_f32 (accumulate)",
            "exchange for gemm_f32 (accumulate)",
            "mm 0",
            "sync before exchange phase 2",
            "exchange phase 2",
            "sync before exchange phase 2",
            "exchange phase 2",
            "sync before exchange for copy_u64 ()",
            "exchange for copy_u64 ()",
            "idle during copy_u64 ()"};
}

// The same at step granularity: each command of the compute phase a step.
std::vector<std::string> step_operations_of_tile_7() {
    std::vector<std::string> operations = phase_operations_of_tile_7();
    // mm 1 and mm 2 follow mm 0, which sits at index 4, so they go in at index 5.
    operations.insert(operations.begin() + 5, {"mm 1", "mm 2"});
    return operations;
}

// Under Graph nothing is timed step by step, yet the boundary list still has one cleared entry per
// lowered step.
TEST(ProfileSteps, GraphGranularityHasNoStepsAndOneClearBoundaryPerLoweredStep) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Graph);
    EXPECT_TRUE(result.steps.empty());
    EXPECT_EQ(result.boundaries,
              std::vector<ProfileBoundary>(graph.program.steps.size(), ProfileBoundary{}));
}

TEST(ProfileSteps, ProgramWithoutStepsGivesEmptyListsAtEveryGranularity) {
    const Graph graph;
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
        // {tile, {}} is tile 7 with no lowered steps, while the schedule still holds five phases.
        const ProfileSteps result = profile_steps(graph.schedule, {tile, {}}, granularity);
        EXPECT_TRUE(result.steps.empty()) << fmt::format("{}", ProfileGranularity(granularity));
        EXPECT_TRUE(result.boundaries.empty());
    }
}

TEST(ProfileSteps, StepGranularityTimesEverySyncExchangeAndCommand) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);

    // Five exchange steps and four compute or idle steps: 2k + m.
    ASSERT_EQ(result.steps.size(), 2 * 5 + 4);
    EXPECT_EQ(set_flags(result.boundaries), result.steps.size());
    // An exchange lowered step is flagged after its sync and after itself, which gives two profile
    // steps. Each compute or idle step is flagged only after itself.
    const std::vector<ProfileBoundary> expected = {
        {true, true}, {true, true}, {false, true}, {false, true}, {false, true},
        {true, true}, {true, true}, {true, true},  {false, true},
    };
    EXPECT_EQ(result.boundaries, expected);
    EXPECT_EQ(operations(result.steps), step_operations_of_tile_7());
    // local_index numbers the tile's profile steps from 0 with no gaps.
    for (usize i = 0; i < result.steps.size(); ++i)
        EXPECT_EQ(result.steps[i].local_index, i);
    // Step 9 is the sync before lowered step 6, which is epoch 1 of phase 2; its phase and epoch
    // come from that lowered step.
    EXPECT_EQ(result.steps[9].epoch, 1u);
    EXPECT_EQ(result.steps[9].phase, 2u);
}

TEST(ProfileSteps, ComputeStepCarriesTheCommandAndItsResolvedAddresses) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // Local index 4, phase 1, epoch 0, with the kernel in its own field. The metadata runs: role,
    // launch entries, arguments in order, then the command's map entries in name order, with the
    // label among them.
    const ProfileStep expected = {
        4,
        1,
        0,
        "mm 0",
        ProfileStepKind::Compute,
        "gemm_f32",
        Metadata{{"role", "accumulate"}} + launch_entries +
            Metadata{{"argument_0", "5"}, {"argument_1", "9"}, {"label", "mm 0"}} + first_entries,
    };
    EXPECT_EQ(result.steps[4], expected);
}

TEST(ProfileSteps, ExchangeStepCountsTheTileTransfersAndNamesTheNextCommand) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // The counts and per-transfer entries come from phase 0's transfers for tile 7. They are
    // followed by next_ entries for first, the first phase 1 command on tile 7.
    const ProfileStep exchange = {
        1,
        0,
        0,
        "exchange for gemm_f32 (accumulate)",
        ProfileStepKind::Exchange,
        "",
        Metadata{{"active", "true"}} + tile_7_counts + tile_7_transfers + next_gemm,
    };
    EXPECT_EQ(result.steps[1], exchange);

    // The sync before the exchange carries only its activity and the shortened next_ set, with no
    // counts.
    const ProfileStep sync = {
        0,
        0,
        0,
        "sync before exchange for gemm_f32 (accumulate)",
        ProfileStepKind::Synchronization,
        "",
        Metadata{{"active", "true"}} + sync_gemm,
    };
    EXPECT_EQ(result.steps[0], sync);
}

TEST(ProfileSteps, SyncKeepsEveryEntryNamedLikeALayer) {
    Graph graph;
    // Only the schedule changes here. The sync and exchange before phase 1 read the next command
    // from it, while the lowered program still holds first, second and third.
    graph.schedule.phases[1] = compute_phase(
        1,
        {kernel(tile, "gemm_f32", "accumulate",
                {{"kernel", "k"}, {"label", "mm"}, {"layer", "l"}, {"lay", "x"}, {"role", "r"}})});
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // The next command's own "kernel" and "role" entries would name its
    // kernel and role a second time.
    EXPECT_EQ(result.steps[0].metadata, (std::vector<ProfileMetadata>{{"active", "true"},
                                                                      {"next_kernel", "gemm_f32"},
                                                                      {"next_role", "accumulate"},
                                                                      {"next_layer", "l"}}));
    // Five names for activity and counts, four for transfers, next_kernel and next_role, then
    // next_lay and next_layer. The label and the command's own kernel and role entries are left
    // out.
    EXPECT_EQ(names(result.steps[1]).size(), 5u + 4u + 2u + 2u);
}

// Each sample's metadata as the profile reader reads back a written profile
// of `tiles`, a cycle per step; empty, with a failure, when it refuses it.
std::vector<Metadata> metadata_read_back(const std::vector<std::vector<ProfileStep>>& tiles) {
    package::ProfileReport report{1'500'000'000, {}};
    // Each inner list becomes the tile with its index, and each step becomes one sample spanning
    // one cycle: step i runs from cycle i to i + 1.
    for (u32 t = 0; t < tiles.size(); ++t) {
        package::TileProfile& profiled = report.tiles.emplace_back(t);
        u32 cycle = 0;
        for (const ProfileStep& step : tiles[t]) {
            profiled.samples.push_back({step, cycle, cycle + 1});
            ++cycle;
        }
    }
    // The writer gets a dup of the memory file's descriptor. Both share one file offset, so the
    // read below must first seek back to 0.
    UniqueFd file(::memfd_create("vuq-profile-steps-test", MFD_CLOEXEC));
    const auto written = report.write(UniqueFd(::dup(file.get())));
    EXPECT_TRUE(written) << written.error().display();
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    const auto read = package::CycleProfileFile::read(std::move(file));
    if (!read) {
        ADD_FAILURE() << read.error().display();
        return {};
    }
    std::vector<Metadata> samples;
    // Copies each visited sample's entries into owned strings, one Metadata per sample, in visit
    // order.
    const auto visited = read->for_each_sample([&](usize, const package::CycleSampleView& sample) {
        Metadata& metadata = samples.emplace_back();
        for (const package::ProfileMetadataView entry : sample.metadata)
            metadata.push_back({std::string(entry.name), std::string(entry.value)});
        return true;
    });
    EXPECT_TRUE(visited) << visited.error().display();
    return samples;
}

// A command's metadata may name its entries as the steps name their own.
// Every step still gives each name once, with its own entry's value, and its
// profile reads back.
TEST(ProfileSteps, AStepGivesEveryNameOnceKeepingItsOwnEntry) {
    // These entries clash with names that some step gives itself: active, argument_0,
    // input_1_address, kernel, role and shape, directly or behind next_.
    KernelCommand command = kernel(tile, "gemm_f32", "accumulate",
                                   {{"active", "a"},
                                    {"argument_0", "x"},
                                    {"input_1_address", "y"},
                                    {"kernel", "k"},
                                    {"label", "mm"},
                                    {"layer", "l"},
                                    {"role", "r"},
                                    {"shape", "s"}});
    command.arguments = {5};
    Schedule schedule;
    schedule.tile_count = 16;
    schedule.phases = {exchange_phase({{tile, 3, TensorId{10}, 256}}), compute_phase(1, {command})};
    // Tile 7 runs the command, tile 3 idles.
    const LoweredTileProgram working = {tile, {exchange_step(0, 0), compute_step(1, 1, command)}};
    const LoweredTileProgram idle = {3, {exchange_step(0, 0), idle_step(1, 1)}};

    const Metadata on = {{"active", "true"}};
    const Metadata next = {{"next_kernel", "gemm_f32"}, {"next_role", "accumulate"}};
    const Metadata sync = on + next + Metadata{{"next_layer", "l"}};
    // The exchange drops the command's kernel and role, which would repeat next_kernel and
    // next_role, and also its label. It keeps next_active, next_shape and the rest.
    const Metadata exchange_next = next + Metadata{{"next_active", "a"},
                                                   {"next_argument_0", "x"},
                                                   {"next_input_1_address", "y"},
                                                   {"next_layer", "l"},
                                                   {"next_shape", "s"}};
    // The idle step drops the command's active entry in favour of its own, and also drops the
    // label. It keeps kernel, role and shape beside the scheduled_ entries.
    const Metadata idle_entries = {{"active", "false"},
                                   {"scheduled_kernel", "gemm_f32"},
                                   {"scheduled_role", "accumulate"},
                                   {"scheduled_shape", "64x32"},
                                   {"argument_0", "x"},
                                   {"input_1_address", "y"},
                                   {"kernel", "k"},
                                   {"layer", "l"},
                                   {"role", "r"},
                                   {"shape", "s"}};
    const Metadata sends = {
        {"send_count", "1"}, {"receive_count", "0"}, {"send_bytes", "256"}, {"receive_bytes", "0"}};
    const Metadata receives = {
        {"send_count", "0"}, {"receive_count", "1"}, {"send_bytes", "0"}, {"receive_bytes", "256"}};
    const Metadata send = {{"send_0", "tensor=10,destination_tile=3,bytes=256"}};
    const Metadata receive = {{"receive_0", "tensor=10,source_tile=7,bytes=256"}};
    // Under Phase the compute step has no launch arguments or addresses of its own, so the
    // command's argument_0 and input_1_address stay, while the command's role and shape give way.
    const Metadata phase_compute = {
        {"role", "accumulate"},   {"shape", "64x32"}, {"worker_count", "6"},
        {"active_commands", "1"}, {"active", "a"},    {"argument_0", "x"},
        {"input_1_address", "y"}, {"kernel", "k"},    {"layer", "l"}};
    // Under Step the step's own argument_0 = 5, input_1_address and shape win over the command's.
    // active and kernel stay because the step has none of its own.
    const Metadata step_compute =
        Metadata{{"role", "accumulate"}} + launch_entries +
        Metadata{
            {"argument_0", "5"}, {"active", "a"}, {"kernel", "k"}, {"label", "mm"}, {"layer", "l"}};
    // Samples run over tile 7's sync, exchange and compute, then tile 3's sync, exchange and idle.
    // Tile 3 receives the 256 bytes that tile 7 sends.
    const struct {
        ProfileGranularity granularity;
        std::vector<Metadata> samples;
    } cases[] = {
        {ProfileGranularity::Phase,
         {sync, on + sends + exchange_next, phase_compute, sync, on + receives + exchange_next,
          idle_entries}},
        {ProfileGranularity::Step,
         {sync, on + sends + send + exchange_next, step_compute, sync,
          on + receives + receive + exchange_next, idle_entries}},
    };
    for (const auto& [granularity, samples] : cases) {
        const std::vector<std::vector<ProfileStep>> tiles = {
            profile_steps(schedule, working, granularity).steps,
            profile_steps(schedule, idle, granularity).steps};
        // Each granularity's steps must survive the writer and the reader with names and values
        // unchanged.
        EXPECT_EQ(metadata_read_back(tiles), samples) << fmt::format("{}", granularity);
    }
}

TEST(ProfileSteps, InactiveRowGivesInactiveSyncAndExchange) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // Lowered step 1 is epoch 1 of phase 0, which tile 7 sits out; the counts
    // still come from the phase's transfers.
    EXPECT_EQ(result.steps[2].kind, ProfileStepKind::Synchronization);
    EXPECT_EQ(find(result.steps[2], "active")->value, "false");
    EXPECT_EQ(result.steps[3].kind, ProfileStepKind::Exchange);
    EXPECT_EQ(result.steps[3].epoch, 1u);
    EXPECT_EQ(find(result.steps[3], "active")->value, "false");
    EXPECT_EQ(find(result.steps[3], "send_count")->value, "2");
}

TEST(ProfileSteps, ExchangeWithoutFollowingComputePhaseIsNamedAfterItsPhase) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // Phase 2 is followed by another exchange phase.
    for (const usize i : {7, 8, 9, 10}) {
        EXPECT_TRUE(result.steps[i].operation.ends_with("exchange phase 2"));
        for (const auto& entry : result.steps[i].metadata)
            EXPECT_FALSE(entry.name.starts_with("next_")) << entry.name;
    }
    // With no transfers the counts are all zero, and no next_ entries follow.
    EXPECT_EQ(result.steps[10].metadata, (std::vector<ProfileMetadata>{{"active", "true"},
                                                                       {"send_count", "0"},
                                                                       {"receive_count", "0"},
                                                                       {"send_bytes", "0"},
                                                                       {"receive_bytes", "0"}}));
}

TEST(ProfileSteps, ExchangeBeforeAnotherTilesCommandIsNamedAfterIt) {
    Graph graph;
    // Adds an empty exchange phase 5 after phase 4, and tile 7's lowered step for it, so profile
    // steps 14 and 15 are its sync and exchange.
    graph.schedule.phases.push_back(exchange_phase());
    graph.program.steps.push_back(exchange_step(5, 0));
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // Phase 3 feeds phase 4, whose only command runs on tile 2; phase 5 is last.
    EXPECT_EQ(result.steps[12].operation, "exchange for copy_u64 ()");
    EXPECT_EQ(names(result.steps[12]),
              (std::vector<std::string>{"active", "send_count", "receive_count", "send_bytes",
                                        "receive_bytes", "next_kernel", "next_role",
                                        "next_layer_name", "next_x"}));
    // The sync before it keeps next_layer_name but not next_x, which only the exchange carries.
    EXPECT_EQ(find(result.steps[11], "next_layer_name")->value, "copy");
    EXPECT_EQ(find(result.steps[11], "next_x"), nullptr);
    EXPECT_EQ(result.steps[15].operation, "exchange phase 5");
}

TEST(ProfileSteps, IdleStepKeepsTheMetadataEveryCommandOfThePhaseShares) {
    Graph graph;
    // A second phase 4 command, on tile 3, shares layer_name copy with other but differs in x and
    // label. The idle step therefore keeps only layer_name.
    auto other = kernel(3, "copy_u64", "", {{"label", "c"}, {"layer_name", "copy"}, {"x", "2"}});
    std::get<Phase::Compute>(graph.schedule.phases[4].value).commands.push_back(other);
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Step);
    // The scheduled_ entries still come from the phase's first command, other. Local index 13
    // follows steps 0 to 12 under Step.
    const ProfileStep expected = {
        13,
        4,
        0,
        "idle during copy_u64 ()",
        ProfileStepKind::Idle,
        "",
        {
            {"active", "false"},
            {"scheduled_kernel", "copy_u64"},
            {"scheduled_role", ""},
            {"scheduled_shape", "64x32"},
            {"layer_name", "copy"},
        },
    };
    EXPECT_EQ(result.steps[13], expected);
}

TEST(ProfileSteps, PhaseGranularityTimesComputePhasesWholeAndCompactsExchanges) {
    const Graph graph;
    const ProfileSteps result =
        profile_steps(graph.schedule, graph.program, ProfileGranularity::Phase);
    EXPECT_EQ(operations(result.steps), phase_operations_of_tile_7());
    // The compute phase is flagged after its third command only.
    const std::vector<ProfileBoundary> expected = {
        {true, true}, {true, true}, {false, false}, {false, false}, {false, true},
        {true, true}, {true, true}, {true, true},   {false, true},
    };
    EXPECT_EQ(result.boundaries, expected);
    EXPECT_EQ(set_flags(result.boundaries), result.steps.size());
    for (usize i = 0; i < result.steps.size(); ++i)
        EXPECT_EQ(result.steps[i].local_index, i);

    // Under Phase the exchange step keeps its counts and next_ entries but no send_N or receive_N
    // entry; the loop below checks this for every step.
    EXPECT_EQ(
        names(result.steps[1]),
        (std::vector<std::string>{"active", "send_count", "receive_count", "send_bytes",
                                  "receive_bytes", "next_kernel", "next_role", "next_layer_name",
                                  "next_output_block_column", "next_output_block_row"}));
    for (const auto& step : result.steps) {
        for (const auto& entry : step.metadata) {
            EXPECT_FALSE(entry.name.starts_with("send_") && entry.name != "send_count" &&
                         entry.name != "send_bytes")
                << step.local_index << " " << entry.name;
            EXPECT_FALSE(entry.name.starts_with("receive_") && entry.name != "receive_count" &&
                         entry.name != "receive_bytes")
                << step.local_index << " " << entry.name;
        }
    }
    // The merged compute step counts its three active commands and takes first's label as its
    // operation and first's entries, but not the label entry. It drops the launch tensors,
    // addresses and alignment.
    const ProfileStep compute = {
        4, 1, 0, "mm 0", ProfileStepKind::Compute, "gemm_f32", first_phase_entries,
    };
    EXPECT_EQ(result.steps[4], compute);
    // With two fewer steps, phase 4's idle step lands at index 11.
    EXPECT_EQ(result.steps[11].kind, ProfileStepKind::Idle);
    EXPECT_EQ(result.steps[11].phase, 4u);
}

TEST(ProfileSteps, RolesAndLabelsShapeTheOperationNames) {
    Schedule schedule;
    // unlabelled has neither label nor role, with_role has only a role, and phase 2 has no command
    // at all.
    auto unlabelled = kernel(tile, "mm", "");
    auto with_role = kernel(tile, "mm", "left");
    schedule.phases = {exchange_phase(), compute_phase(1, {unlabelled, with_role}),
                       compute_phase(2, {})};
    const LoweredTileProgram program = {
        tile,
        {exchange_step(0, 0), compute_step(1, 1, unlabelled), compute_step(1, 1, with_role),
         idle_step(2, 2)},
    };
    const ProfileSteps steps = profile_steps(schedule, program, ProfileGranularity::Step);
    // An unlabelled command is named by its kernel, with the role in brackets only when the role
    // is not empty. The exchange name always carries the brackets.
    EXPECT_EQ(operations(steps.steps),
              (std::vector<std::string>{"sync before exchange for mm ()", "exchange for mm ()",
                                        "mm", "mm (left)", "idle compute op 2"}));
    // An idle step in a phase without commands has nothing to be named after, so it is named by op
    // and carries only active=false.
    EXPECT_EQ(steps.steps[4].metadata, (std::vector<ProfileMetadata>{{"active", "false"}}));

    const ProfileSteps phases = profile_steps(schedule, program, ProfileGranularity::Phase);
    // At Phase the two commands merge into one step named after the first.
    EXPECT_EQ(operations(phases.steps),
              (std::vector<std::string>{"sync before exchange for mm ()", "exchange for mm ()",
                                        "mm", "idle compute op 2"}));
}

TEST(ProfileSteps, OnlyComputeStepsOfSingleCommandsKeepTheLabel) {
    const Graph graph;
    for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
        const ProfileSteps result = profile_steps(graph.schedule, graph.program, granularity);
        for (const auto& step : result.steps) {
            // Only a Step compute step stands for exactly one command. Syncs, exchanges, idle
            // steps and merged Phase compute steps carry no label entry.
            const bool labelled = find(step, "label") != nullptr;
            const bool single_command =
                granularity == ProfileGranularity::Step && step.kind == ProfileStepKind::Compute;
            EXPECT_EQ(labelled, single_command) << step.operation;
        }
    }
}

ProfileStep expected_sync(u32 phase, u32 epoch, const std::string& exchange, Metadata metadata) {
    // local_index starts at 0 here; expected_tiles renumbers each tile's steps once they are
    // joined.
    return {0,
            phase,
            epoch,
            "sync before " + exchange,
            ProfileStepKind::Synchronization,
            "",
            std::move(metadata)};
}

ProfileStep expected_exchange(u32 phase, u32 epoch, const std::string& exchange,
                              Metadata metadata) {
    return {0, phase, epoch, exchange, ProfileStepKind::Exchange, "", std::move(metadata)};
}

ProfileStep expected_compute(u32 phase, const std::string& operation, const std::string& kernel,
                             Metadata metadata) {
    return {0, phase, 0, operation, ProfileStepKind::Compute, kernel, std::move(metadata)};
}

ProfileStep expected_idle(u32 phase, Metadata metadata) {
    // Both idle phases of the graph begin with other, so every expected idle step is named after
    // copy_u64.
    return {0, phase, 0, "idle during copy_u64 ()", ProfileStepKind::Idle, "", std::move(metadata)};
}

// What one tile of the graph is to get at one granularity, worked out by hand.
struct TileExpectation {
    // Points into the Graph or OtherTiles it was built from, which must outlive it.
    const LoweredTileProgram* program;
    std::vector<ProfileBoundary> boundaries;
    std::vector<ProfileStep> steps;
};

// Tile 2 runs the one command of phases 1 and 4 and sits out every transfer;
// tile 3 idles in both and sends to and receives from tile 7 in phase 0.
struct OtherTiles {
    // Tile 3 takes part in epoch 0 of phase 0 and, like tile 2, in phase 3's exchange. Every other
    // exchange row of both tiles is inactive.
    explicit OtherTiles(const Graph& graph)
        : tile_2{2,
                 {exchange_step(0, 0, false), exchange_step(0, 1, false),
                  compute_step(1, 1, graph.other), exchange_step(2, 0, false),
                  exchange_step(2, 1, false), exchange_step(3, 0),
                  compute_step(4, 9, graph.other)}},
          tile_3{3,
                 {exchange_step(0, 0), exchange_step(0, 1, false), idle_step(1, 1),
                  exchange_step(2, 0, false), exchange_step(2, 1, false), exchange_step(3, 0),
                  idle_step(4, 9)}} {}
    LoweredTileProgram tile_2;
    LoweredTileProgram tile_3;
};

std::vector<TileExpectation> expected_tiles(const Graph& graph, const OtherTiles& others,
                                            ProfileGranularity granularity) {
    // Graph granularity is built like Phase and then emptied by the loop at the end.
    const bool step = granularity == ProfileGranularity::Step;
    const std::string feed_gemm = "exchange for gemm_f32 (accumulate)";
    const std::string feed_copy = "exchange for copy_u64 ()";
    const std::string phase_2 = "exchange phase 2";
    const Metadata on = {{"active", "true"}};
    const Metadata off = {{"active", "false"}};
    const auto counts = [](const char* sends, const char* receives, const char* send_bytes,
                           const char* receive_bytes) {
        return Metadata{{"send_count", sends},
                        {"receive_count", receives},
                        {"send_bytes", send_bytes},
                        {"receive_bytes", receive_bytes}};
    };
    const Metadata quiet = counts("0", "0", "0", "0");
    // The command of phases 1 and 4 as the steps before them name it.
    const Metadata sync_copy = {
        {"next_kernel", "copy_u64"}, {"next_role", ""}, {"next_layer_name", "copy"}};
    const Metadata next_copy = sync_copy + Metadata{{"next_x", "1"}};
    // Step granularity only: one entry per transfer of the tile.
    const Metadata transfers_7 = step ? tile_7_transfers : Metadata{};
    // Tile 3 sends tensor 11 to tile 7 and receives tensor 10 from it.
    const Metadata transfers_3 =
        step ? Metadata{{"send_0", "tensor=11,destination_tile=7,bytes=128"},
                        {"receive_0", "tensor=10,source_tile=7,bytes=256"}}
             : Metadata{};

    const Metadata gemm = {{"role", "accumulate"}};
    std::vector<ProfileStep> gemm_phase;
    // Under Step each of tile 7's three commands is its own step with launch entries, and only mm
    // 0 has arguments. Otherwise they form one merged step.
    if (step) {
        gemm_phase = {
            expected_compute(
                1, "mm 0", "gemm_f32",
                gemm + launch_entries +
                    Metadata{{"argument_0", "5"}, {"argument_1", "9"}, {"label", "mm 0"}} +
                    first_entries),
            expected_compute(1, "mm 1", "gemm_f32",
                             gemm + launch_entries + Metadata{{"label", "mm 1"}}),
            expected_compute(1, "mm 2", "gemm_f32",
                             gemm + launch_entries + Metadata{{"label", "mm 2"}}),
        };
    } else {
        gemm_phase = {expected_compute(1, "mm 0", "gemm_f32", first_phase_entries)};
    }
    // Tile 2's step for other is named copy_u64 because other has no label and an empty role.
    const auto copy = [&](u32 phase) {
        const Metadata entries = {{"layer_name", "copy"}, {"x", "1"}};
        if (step)
            return expected_compute(phase, "copy_u64", "copy_u64",
                                    Metadata{{"role", ""}} + launch_entries + entries);
        return expected_compute(
            phase, "copy_u64", "copy_u64",
            Metadata{
                {"role", ""}, {"shape", "64x32"}, {"worker_count", "6"}, {"active_commands", "1"}} +
                entries);
    };
    const Metadata idle = {{"active", "false"},
                           {"scheduled_kernel", "copy_u64"},
                           {"scheduled_role", ""},
                           {"scheduled_shape", "64x32"}};
    // Phase 4 has one command, whose entries all its commands share.
    const Metadata idle_4 = idle + Metadata{{"layer_name", "copy"}, {"x", "1"}};

    // Phases 2 and 3 move nothing; tile 7 takes part in phase 2's second
    // epoch.
    const auto later_exchanges = [&](const Metadata& second_epoch) {
        // Phase 3's exchange is active on all three tiles and is named after other, which phase 4
        // runs.
        return std::vector<ProfileStep>{
            expected_sync(2, 0, phase_2, off),
            expected_exchange(2, 0, phase_2, off + quiet),
            expected_sync(2, 1, phase_2, second_epoch),
            expected_exchange(2, 1, phase_2, second_epoch + quiet),
            expected_sync(3, 0, feed_copy, on + sync_copy),
            expected_exchange(3, 0, feed_copy, on + quiet + next_copy),
        };
    };
    std::vector<ProfileStep> tile_7 =
        std::vector<ProfileStep>{
            expected_sync(0, 0, feed_gemm, on + sync_gemm),
            expected_exchange(0, 0, feed_gemm, on + tile_7_counts + transfers_7 + next_gemm),
            expected_sync(0, 1, feed_gemm, off + sync_gemm),
            expected_exchange(0, 1, feed_gemm, off + tile_7_counts + transfers_7 + next_gemm),
        } +
        gemm_phase + later_exchanges(on) + std::vector{expected_idle(4, idle_4)};
    // Tile 2 has no transfers, so its phase 0 exchanges show zero counts even though they are
    // named after its own command.
    std::vector<ProfileStep> tile_2 =
        std::vector<ProfileStep>{
            expected_sync(0, 0, feed_copy, off + sync_copy),
            expected_exchange(0, 0, feed_copy, off + quiet + next_copy),
            expected_sync(0, 1, feed_copy, off + sync_copy),
            expected_exchange(0, 1, feed_copy, off + quiet + next_copy),
            copy(1),
        } +
        later_exchanges(off) + std::vector{copy(4)};
    // Tile 3 sends 128 bytes and receives 256, giving counts 1, 1, 128 and 256.
    const Metadata tile_3_counts = counts("1", "1", "128", "256");
    std::vector<ProfileStep> tile_3 =
        std::vector<ProfileStep>{
            expected_sync(0, 0, feed_copy, on + sync_copy),
            expected_exchange(0, 0, feed_copy, on + tile_3_counts + transfers_3 + next_copy),
            expected_sync(0, 1, feed_copy, off + sync_copy),
            expected_exchange(0, 1, feed_copy, off + tile_3_counts + transfers_3 + next_copy),
            // Phase 1's commands share no entry.
            expected_idle(1, idle),
        } +
        later_exchanges(off) + std::vector{expected_idle(4, idle_4)};

    // Every exchange is flagged after its sync and after itself, a compute
    // phase after its last step (each of the graph tile's three under Step).
    const ProfileBoundary both{true, true}, after{false, true}, none{false, false};
    // Only tile 7's phase 1 has several lowered compute steps, so only its flags depend on the
    // granularity. Tiles 2 and 3 flag each compute or idle step after itself.
    std::vector<TileExpectation> tiles = {
        {&graph.program,
         {both, both, step ? after : none, step ? after : none, after, both, both, both, after},
         std::move(tile_7)},
        {&others.tile_2, {both, both, after, both, both, both, after}, std::move(tile_2)},
        {&others.tile_3, {both, both, after, both, both, both, after}, std::move(tile_3)},
    };
    for (TileExpectation& tile : tiles) {
        // Graph keeps the lists' lengths but sets no flag and plans no step.
        if (granularity == ProfileGranularity::Graph) {
            tile.boundaries.assign(tile.boundaries.size(), none);
            tile.steps.clear();
        }
        // Numbering after the lists are joined matches local_index counting each tile's steps from
        // 0.
        for (usize i = 0; i < tile.steps.size(); ++i)
            tile.steps[i].local_index = static_cast<u32>(i);
    }
    return tiles;
}

// Each order repeats tiles and starts with a different one. A fresh planner per order is reused
// across its tiles and must give each tile the same steps every time.
TEST(ProfileStepPlanner, ServesTheTilesOfOneScheduleInAnyOrder) {
    const Graph graph;
    const OtherTiles others(graph);
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
        const std::vector<TileExpectation> tiles = expected_tiles(graph, others, granularity);
        const std::vector<usize> orders[] = {{0, 1, 2, 0}, {2, 1, 2, 0, 1}};
        for (const std::vector<usize>& order : orders) {
            ProfileStepPlanner planner(graph.schedule);
            for (const usize t : order) {
                const TileExpectation& expected = tiles[t];
                const LoweredTileProgram& program = *expected.program;
                std::vector<ProfileBoundary> boundaries(program.steps.size());
                // plan_profile_boundaries fills one flag pair per lowered step and returns the
                // count that planner.steps is then given.
                const usize count = plan_profile_boundaries(program, granularity, boundaries);
                EXPECT_EQ(boundaries, expected.boundaries) << "tile " << program.tile;
                ASSERT_EQ(count, expected.steps.size()) << "tile " << program.tile;
                const std::vector<ProfileStep> steps = planner.steps(program, granularity, count);
                ASSERT_EQ(steps.size(), expected.steps.size());
                for (usize i = 0; i < steps.size(); ++i) {
                    EXPECT_EQ(steps[i], expected.steps[i])
                        << "tile " << program.tile << " " << granularity << " step " << i;
                }
            }
        }
    }
}

// The formatter gives capitalised variant names, unlike the lowercase values that
// VUQ_PROFILE_GRANULARITY accepts.
TEST(ProfileGranularityName, IsTheVariantName) {
    EXPECT_EQ(fmt::format("{}", ProfileGranularity(ProfileGranularity::Graph)), "Graph");
    EXPECT_EQ(fmt::format("{}", ProfileGranularity(ProfileGranularity::Phase)), "Phase");
    EXPECT_EQ(fmt::format("{}", ProfileGranularity(ProfileGranularity::Step)), "Step");
}

}  // namespace
}  // namespace vuq::runtime
