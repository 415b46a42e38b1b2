// The packaging driver. Its steps run in a fixed order because each one fixes
// addresses that the next ones build on: plan regions bound the host runtime,
// the packed host runtime bounds the code placement, and every host runtime
// address is final before any code is generated, since the code embeds them.
#include "vuq/runtime/packaging/packager.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vuq/exchange/host_transfer.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/packaging/exchange_plans.hpp"
#include "vuq/runtime/packaging/host_phase_programs.hpp"
#include "vuq/runtime/packaging/initializer_segments.hpp"
#include "vuq/runtime/packaging/program_emission.hpp"
#include "vuq/runtime/packaging/static_host_layout.hpp"
#include "vuq/runtime/packaging/support_image.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

// Every level check and dispatch in this file uses this target, so enabling or disabling it
// controls all of the packaging logs written here.
constexpr const char* log_target = "vuq_runtime";

// Segment flags: the loader's view of each kind of segment.
constexpr u32 code_segment_flags = 5;
// The plan region and each packed host runtime region are appended with these flags. Code segments
// and template records have their own constants, and initializer segments take theirs from the
// initializer segment code.
constexpr u32 runtime_data_segment_flags = 7;
// These flags are used only by the segments that template_segments builds from contiguous static
// template records.
constexpr u32 template_record_segment_flags = 1;

// This is the name of the extra output binding that assemble_package appends last, through which
// the host reads the completion word.
constexpr const char* completion_binding_name = "runtime-completion";
// This is the only entry point that assemble_package registers in the package.
constexpr const char* graph_entry_name = "graph";

// A shorthand so that the many error returns below can pass a plain or formatted string.
RuntimeError message(std::string text) {
    return RuntimeError::message(std::move(text));
}

// Where the packing of one tile's host runtime put the objects that the
// support image names.
struct PackedHostRuntime {
    // The worker sync area's address after relocation, which is written into the tile's support
    // image patch.
    u32 worker_sync = 0;
    // The relocated completion word. It is derived from worker_sync, not relocated on its own, and
    // becomes the tile image's diagnostic address.
    u32 completion = 0;
};

// Everything the driver hands from step to step; per-tile tables by program
// position, which is the logical tile. The programs themselves are not part
// of it: only the steps up to code emission read them.
struct PackagingState {
    // Every step maps logical tiles to physical tiles through this topology. package_graph_impl
    // rejects a schedule whose tile count differs from it before any step runs.
    exchange::Topology topology = exchange::Topology::k310();
    // Each program's logical tile.
    std::vector<u16> tiles;
    // Unlike the other tables, this one is indexed by logical tile and has schedule.tile_count
    // entries, so lookups go through tile_allocation_ranges.
    std::vector<std::vector<AddressRange>> allocation_ranges;  // by logical tile
    // This is counted once in plan_and_emit and only ever reported by log_packaged.
    u64 exchange_launches = 0;
    // Indexed by program position. place_template_records fills in the record addresses, and
    // assemble_package moves each entry out as it builds that tile's image.
    std::vector<TileExchangePlans> exchange_plans;
    // Its inputs and outputs seed host_transfers, and its protocol is copied into the package
    // unchanged.
    StaticHostLayout host;
    // Holds the inputs first, then the outputs, so its size is the host phase count handed to
    // logging and to code emission.
    std::vector<StaticHostTransfer> host_transfers;
    // One entry per program. pack_host_runtime rewrites every address in these plans to where its
    // object was packed, and it resets start and end.
    std::vector<TileHostPlans> host_plans;
    // Indexed by program position, and filled by pack_host_runtimes before template records are
    // placed.
    std::vector<PackedHostRuntime> host_runtime;
    // The ranges the packed host runtime takes, sorted.
    std::vector<std::vector<AddressRange>> host_runtime_ranges;
    // The record ranges already placed on each tile. Later records are kept clear of them, and
    // they are checked against every allocation afterwards.
    std::vector<std::vector<AddressRange>> template_record_ranges;
    // Set by link_and_emit. A tile's linked image is reached through image(code), so tiles can
    // share one image.
    TileCodeLayout code;
};

// The allocation ranges of a program's tile. Pre-lowered programs are only
// trusted to follow the program order, so a tile beyond the schedule is an
// error rather than an index past the table.
Result<std::span<const AddressRange>> tile_allocation_ranges(const PackagingState& state,
                                                             u16 tile) {
    // allocation_ranges has exactly schedule.tile_count entries. With 4 tiles, for example, a
    // program claiming tile 4 is rejected here instead of reading past the table.
    if (tile >= state.allocation_ranges.size())
        return std::unexpected(
            message(fmt::format("lowered program of tile {} is outside the schedule", tile)));
    // The span views the state's own vector, so it stays valid only while allocation_ranges is not
    // resized.
    return std::span<const AddressRange>(state.allocation_ranges[tile]);
}

// Makes two passes over the allocations: the first counts them per tile, the second computes and
// stores each range in schedule order, unsorted.
Result<void> collect_allocation_ranges(const compiler::Schedule& schedule, PackagingState& state) {
    // Each tile's list is sized first, so that it is allocated once.
    std::vector<usize> counts(schedule.tile_count);
    for (const compiler::Allocation& allocation : schedule.allocations) {
        // An out-of-range tile is skipped here because counting it would index past counts. The
        // second pass is the one that reports it.
        if (allocation.tile < schedule.tile_count)
            ++counts[allocation.tile];
    }
    // Resized to the full tile count, so tiles without allocations still get an empty list.
    state.allocation_ranges.resize(schedule.tile_count);
    for (usize t = 0; t < counts.size(); ++t)
        state.allocation_ranges[t].reserve(counts[t]);
    for (const compiler::Allocation& allocation : schedule.allocations) {
        // The same bound the counting pass skipped: the first such allocation ends packaging with
        // an error.
        if (allocation.tile >= schedule.tile_count)
            return std::unexpected(message("allocation tile exceeds schedule tile count"));
        // The ranges stay in schedule order here; pack_host_runtime sorts its own copy of them.
        VUQ_TRY_ASSIGN(const AddressRange range, allocation_range(allocation));
        state.allocation_ranges[allocation.tile].push_back(range);
    }
    return {};
}

void log_host_transfer(usize index, const StaticHostTransfer& transfer,
                       const exchange::HostHierarchy& hierarchy) {
    // Returning early skips the formatting of every field when debug output is off. The hierarchy
    // lookup in the caller still runs.
    if (!log::enabled(log::Level::Debug, log_target))
        return;
    std::vector<log::Field> fields{
        log::Field("index", u64{index}),
        log::Field("direction", std::string(host_direction_name(transfer.direction))),
        log::Field("physical_tile", transfer.physical_tile),
        log::Field("xreq_physical_tile", hierarchy.xreq_physical_tile),
        log::Field("tile_address", hex_address(transfer.tile_address)),
        log::Field("host_offset", hex_address(transfer.host_offset)),
        log::Field("bytes", transfer.bytes),
    };
    // Only transfers that carry a copy destination get this field, so the field list varies in
    // length.
    if (transfer.copy_destination)
        fields.emplace_back("copy_destination", hex_address(*transfer.copy_destination));
    log::dispatch(log::Level::Debug, log_target, "planned static host transfer", std::move(fields));
}

Result<void> lay_out_host(const ExecutableGraph& graph,
                          std::span<const compiler::LoweredTileProgram> programs,
                          PackagingState& state) {
    // The layout has to exist before the transfer list is built, because the list copies the
    // layout's inputs and outputs.
    VUQ_TRY_ASSIGN(state.host, build_static_host_layout(graph));
    state.host_transfers.reserve(state.host.inputs.size() + state.host.outputs.size());
    state.host_transfers.assign(state.host.inputs.begin(), state.host.inputs.end());
    state.host_transfers.insert(state.host_transfers.end(), state.host.outputs.begin(),
                                state.host.outputs.end());
    // host_hierarchy is queried for every transfer whatever the log level. A transfer whose
    // physical tile has no hierarchy therefore fails packaging, not just logging.
    for (usize k = 0; k < state.host_transfers.size(); ++k) {
        const StaticHostTransfer& transfer = state.host_transfers[k];
        VUQ_TRY_ASSIGN(const exchange::HostHierarchy hierarchy,
                       exchange::host_hierarchy(transfer.physical_tile));
        log_host_transfer(k, transfer, hierarchy);
    }
    // The participants are built from all transfers, inputs and outputs alike, and are shared by
    // every tile's plan.
    const HostPhaseParticipants participants(state.host_transfers);
    TileHostPlanner planner(state.host_transfers, state.host.inputs, participants);
    state.host_plans.reserve(programs.size());
    // The plans pair each program with exchange_plans[i], so deduplicate_exchange_plans must
    // already have run, which plan_and_emit ensures by its order of calls.
    for (usize i = 0; i < programs.size(); ++i) {
        VUQ_TRY_ASSIGN(TileHostPlans plans,
                       planner.plan(programs[i], state.exchange_plans[i], state.topology));
        state.host_plans.push_back(std::move(plans));
    }
    return {};
}

// The two packings of a tile's host runtime objects. Where an ordinary and a
// data object were laid out at one start, the data object's place wins.
struct HostRuntimePackers {
    // Packs the ordinary objects first, with nothing reserved.
    DataObjectPacker ordinary;
    // Packs the data objects second, kept clear of the ranges the ordinary packing already took.
    DataObjectPacker data;
    // The tile's allocation ranges, sorted once for both packings.
    std::vector<AddressRange> allocations;
};

// The data packer is asked first, which is how the data object's place wins when both packers
// moved one start.
Result<u32> relocated(const HostRuntimePackers& packers, u32 address) {
    if (const std::optional<u32> to = packers.data.relocated(address))
        return *to;
    if (const std::optional<u32> to = packers.ordinary.relocated(address))
        return *to;
    // The address was not moved by either packer, which happens when a plan address does not start
    // any packed object.
    return std::unexpected(
        message(fmt::format("missing relocation for static object {}", hex_address(address))));
}

// Renders the ranges as text. Two ranges (16, 32) and (64, 80) become "[(16, 32), (64, 80)]", and
// no ranges give "[]".
std::string ranges_text(std::span<const AddressRange> ranges) {
    std::string text = "[";
    for (usize i = 0; i < ranges.size(); ++i)
        text += fmt::format("{}({}, {})", i == 0 ? "" : ", ", ranges[i].start, ranges[i].end);
    return text + "]";
}

void log_packed_tile(const TileHostPlans& plans, const PackedHostRuntime& packed,
                     std::span<const AddressRange> ranges, usize host_phases) {
    if (!log::enabled(log::Level::Info, log_target))
        return;
    std::vector<log::Field> fields{log::display("ranges", ranges_text(ranges))};
    // plans.address(0) is only asked for when the graph has host phases at all.
    if (host_phases > 0)
        fields.emplace_back("first_plan", hex_address(plans.address(0)));
    // find(0) can return null on a tile where phase 0 is not active, so the packet and run table
    // fields are then left out.
    if (const ActiveHostPhase* first = plans.find(0)) {
        fields.emplace_back("first_packet", hex_address(first->packet.source));
        if (first->run_table)
            fields.emplace_back("first_run_table", hex_address(*first->run_table));
    }
    fields.emplace_back("run_state", hex_address(plans.run_state));
    fields.emplace_back("worker_sync", hex_address(packed.worker_sync));
    fields.emplace_back("completion", hex_address(packed.completion));
    log::dispatch(log::Level::Info, log_target, "packed segmented host runtime", std::move(fields));
}

// Packs one tile's host runtime objects into its free memory, sets `ranges`
// to the ranges they take and moves every address of its host plans to where
// its object went.
Result<PackedHostRuntime> pack_host_runtime(std::span<const AddressRange> allocation_ranges,
                                            u16 tile, u32 plan_end, TileHostPlans& plans,
                                            HostRuntimePackers& packers,
                                            std::vector<AddressRange>& ranges) {
    // The sync area is placed after the unpacked plans' end and then appended as an ordinary
    // object, so the packer moves it like any other object.
    VUQ_TRY_ASSIGN(const WorkerSyncPlacement sync, place_worker_sync_area(plans.end));
    plans.ordinary_objects.push_back({sync.worker_sync, sync.end});

    // assign reuses the buffer that the packers carry from tile to tile. Both packings read this
    // one sorted copy.
    packers.allocations.assign(allocation_ranges.begin(), allocation_ranges.end());
    std::sort(packers.allocations.begin(), packers.allocations.end());
    // The ordinary packing must run first: the data packing below receives its ranges as reserved
    // memory, so the two never overlap.
    VUQ_TRY(packers.ordinary.pack(packers.allocations, tile, plan_end, plans.ordinary_objects,
                                  false, {}));
    VUQ_TRY(packers.data.pack(packers.allocations, tile, plan_end, plans.data_objects, true,
                              packers.ordinary.ranges()));
    // The tile's ranges are the union of both packings, sorted by start for the later overlap
    // checks and the start and end recomputed below.
    ranges.reserve(packers.ordinary.ranges().size() + packers.data.ranges().size());
    ranges.assign(packers.ordinary.ranges().begin(), packers.ordinary.ranges().end());
    ranges.insert(ranges.end(), packers.data.ranges().begin(), packers.data.ranges().end());
    std::sort(ranges.begin(), ranges.end());

    PackedHostRuntime packed;

    // Every address stored in the plans is relocated. Any one that neither packer moved fails the
    // whole tile with a missing relocation error.
    VUQ_TRY_ASSIGN(plans.follower, relocated(packers, plans.follower));
    for (ActiveHostPhase& part : plans.active) {
        VUQ_TRY_ASSIGN(part.address, relocated(packers, part.address));
        VUQ_TRY_ASSIGN(part.packet.source, relocated(packers, part.packet.source));
        // The run table is optional per phase, and only a present one is relocated.
        if (part.run_table) {
            VUQ_TRY_ASSIGN(*part.run_table, relocated(packers, *part.run_table));
        }
    }
    VUQ_TRY_ASSIGN(plans.run_state, relocated(packers, plans.run_state));
    // For example, with the sync area at 0x100 and the completion word at 0x108, a move of the
    // area to 0x2000 puts the completion word at 0x2008.
    VUQ_TRY_ASSIGN(packed.worker_sync, relocated(packers, sync.worker_sync));
    // The word moved with the area, so it keeps its distance from it.
    packed.completion = packed.worker_sync + (sync.completion - sync.worker_sync);

    // Start and end now describe the packed memory, and both are 0 when nothing was packed.
    plans.start = 0;
    plans.end = 0;
    if (!ranges.empty()) {
        // The front range has the lowest start because the ranges are sorted. The end is taken as
        // a maximum because a later-starting range can end earlier: (0x100, 0x400) and (0x200,
        // 0x300) give 0x400.
        plans.start = ranges.front().start;
        for (const AddressRange& range : ranges)
            plans.end = std::max(plans.end, range.end);
    }
    return packed;
}

Result<void> pack_host_runtimes(PackagingState& state) {
    const usize count = state.tiles.size();
    // Sized up front so that each tile's result is written in place at its program position.
    state.host_runtime.resize(count);
    state.host_runtime_ranges.resize(count);
    // One set of packers serves every tile. pack_host_runtime reassigns the allocations it reads
    // each time it is called.
    HostRuntimePackers packers;
    for (usize i = 0; i < count; ++i) {
        const u16 tile = state.tiles[i];
        // This fails if a program names a tile beyond the schedule, before any packing is
        // attempted.
        VUQ_TRY_ASSIGN(const auto allocations, tile_allocation_ranges(state, tile));
        VUQ_TRY_ASSIGN(
            state.host_runtime[i],
            pack_host_runtime(allocations, tile, state.exchange_plans[i].end, state.host_plans[i],
                              packers, state.host_runtime_ranges[i]));
        // Only logical tile 0 is logged, which keeps the output to one line per packaging run.
        if (tile == 0)
            log_packed_tile(state.host_plans[i], state.host_runtime[i],
                            state.host_runtime_ranges[i], state.host_transfers.size());
    }
    // With no plans at all, both bounds report the plan region base.
    u32 minimum_end = plan_region_base;
    u32 maximum_end = plan_region_base;
    if (!state.host_plans.empty()) {
        // The elements, not copies of the plans.
        const auto [lowest, highest] =
            std::ranges::minmax_element(state.host_plans, {}, &TileHostPlans::end);
        minimum_end = lowest->end;
        maximum_end = highest->end;
    }
    VUQ_DEBUG(log_target, "packed host exchange plans",
              log::Field("minimum_end", hex_address(minimum_end)),
              log::Field("maximum_end", hex_address(maximum_end)));
    return {};
}

// Counts words, not records; a template with three records of 4 words counts 12.
u64 record_words(const static_codegen::StaticTemplatePlan& plan) {
    u64 words = 0;
    for (const auto& record : plan.records)
        words += record.size();
    return words;
}

// Over each pair of consecutive records, the positions (up to the shorter
// one's length) whose words differ.
u64 adjacent_changed_words(const static_codegen::StaticTemplatePlan& plan) {
    u64 changed = 0;
    // Records [a, b, c] then [a, x] are compared at two positions, and only b against x differs,
    // adding 1. Extra words in the longer record are never counted.
    for (usize r = 1; r < plan.records.size(); ++r) {
        const auto& before = plan.records[r - 1];
        const auto& after = plan.records[r];
        for (usize w = 0; w < std::min(before.size(), after.size()); ++w)
            changed += before[w] == after[w] ? 0 : 1;
    }
    return changed;
}

void log_largest_template(const PackagingState& state) {
    const static_codegen::StaticTemplatePlan* largest = nullptr;
    u16 largest_tile = 0;
    u64 largest_words = 0;
    for (usize i = 0; i < state.exchange_plans.size(); ++i) {
        for (const auto& plan : state.exchange_plans[i].templates) {
            const u64 words = record_words(plan);
            // The >= makes ties go to the later template, and the first template is always taken
            // because largest starts out null.
            if (!largest || words >= largest_words) {
                largest = &plan;
                // The tile is looked up by program position, so the log shows the logical tile.
                largest_tile = state.tiles[i];
                largest_words = words;
            }
        }
    }
    if (!largest)
        return;
    VUQ_INFO(log_target, "largest static template record set",
             log::Field("logical_tile", largest_tile), log::Field("template", largest->name),
             log::Field("instances", u64{largest->records.size()}),
             log::Field("record_words", largest_words),
             log::Field("adjacent_changed_words", adjacent_changed_words(*largest)));
}

// Places the instance records of every static template outside the plan
// region, clear of the tile's packed host runtime and of each other.
Result<void> place_template_records(PackagingState& state) {
    // Logged before placement, because placement does not change the records being measured.
    log_largest_template(state);
    // Any earlier placements are cleared, leaving one empty list per program position.
    state.template_record_ranges.assign(state.tiles.size(), {});
    for (usize i = 0; i < state.tiles.size(); ++i) {
        const u16 tile = state.tiles[i];
        VUQ_TRY_ASSIGN(const auto allocations, tile_allocation_ranges(state, tile));
        std::vector<AddressRange>& placed = state.template_record_ranges[i];
        for (static_codegen::StaticTemplatePlan& plan : state.exchange_plans[i].templates) {
            // One address per record, written in place into the plans that code emission later
            // reads.
            plan.record_addresses.resize(plan.records.size());
            for (usize r = 0; r < plan.records.size(); ++r) {
                // Each word is 4 bytes: 10 words give 40 bytes. The product is checked in u64
                // first and then narrowed to u32.
                const std::optional<u32> size =
                    checked_mul<u64>(plan.records[r].size(), 4).and_then([](u64 bytes) {
                        return checked_cast<u32>(bytes);
                    });
                if (!size)
                    return std::unexpected(message("static template record size overflow"));
                // An empty record takes no memory and is given tile_memory_base without reserving
                // anything; template_segments skips empty records, so nothing is written there.
                if (*size == 0) {
                    plan.record_addresses[r] = tile_memory_base;
                    continue;
                }
                // The reserved set is rebuilt for every record, so each new record avoids both the
                // packed host runtime and every record placed before it on this tile.
                std::vector<AddressRange> reserved = state.host_runtime_ranges[i];
                reserved.insert(reserved.end(), placed.begin(), placed.end());
                VUQ_TRY_ASSIGN(
                    const u32 address,
                    data_region_base_for_tile(allocations, tile, state.exchange_plans[i].end, *size,
                                              4, reserved));
                // The record's end must fit in u32 before its range is recorded as taken.
                const std::optional<u32> end = checked_add(address, *size);
                if (!end)
                    return std::unexpected(message("static template record address overflow"));
                plan.record_addresses[r] = address;
                placed.push_back({address, *end});
            }
        }
    }
    return {};
}

Result<void> link_and_emit(std::span<const compiler::LoweredTileProgram> programs,
                           std::span<const std::vector<u8>> objects,
                           std::span<const static_codegen::ProfileCode> profile_code,
                           PackagingState& state) {
    // The inputs only borrow the state's tables, so all placements must be final before this call,
    // as plan_and_emit's order of steps ensures.
    TileCodeInputs inputs;
    inputs.objects = objects;
    inputs.profile_code = profile_code;
    inputs.programs = programs;
    inputs.exchange_plans = state.exchange_plans;
    inputs.host_phase_count = state.host_transfers.size();
    inputs.host_input_count = state.host.inputs.size();
    inputs.host_plans = state.host_plans;
    inputs.allocation_ranges = state.allocation_ranges;
    inputs.host_runtime_ranges = state.host_runtime_ranges;
    inputs.template_record_ranges = state.template_record_ranges;
    // The result holds the per-tile code placements and the linked images they refer to.
    VUQ_TRY_ASSIGN(state.code, link_and_emit_tile_code(inputs));
    return {};
}

// The length is first narrowed to u32 and then added to the base. Either failure returns the
// caller's own overflow text, so the error names which range overflowed.
Result<AddressRange> code_range(u32 base, usize length, const char* overflow) {
    const std::optional<u32> end =
        checked_cast<u32>(length).and_then([base](u32 size) { return checked_add(base, size); });
    if (!end)
        return std::unexpected(message(overflow));
    return AddressRange{base, *end};
}

// The first of `ranges` that overlaps `tensor`, if any.
const AddressRange* first_overlap(std::span<const AddressRange> ranges, AddressRange tensor) {
    // A linear scan that returns a pointer into the caller's span, valid only while that span
    // lives.
    for (const AddressRange& range : ranges) {
        if (ranges_overlap(range.start, range.end, tensor.start, tensor.end))
            return &range;
    }
    return nullptr;
}

// No allocation may share memory with the runtime placed on its tile: the
// placements avoided every allocation, so a collision means the inputs
// disagree (for example pre-lowered programs that do not match the schedule).
Result<void> check_allocation_overlap(const compiler::Schedule& schedule,
                                      const PackagingState& state) {
    for (const compiler::Allocation& allocation : schedule.allocations) {
        const u16 t = allocation.tile;
        // The range is computed before the tile check, so a malformed allocation fails even on a
        // tile that has no program.
        VUQ_TRY_ASSIGN(const AddressRange tensor, allocation_range(allocation));
        if (t >= state.code.tiles.size())
            continue;  // a tile without a program carries no runtime
        // Indexed here by the allocation's tile, with the bound checked just above.
        const PlacedTileCode& code = state.code.tiles[t];
        VUQ_TRY_ASSIGN(const AddressRange program,
                       code_range(code.program_base, code.program.size(),
                                  "generated tile program address overflow"));
        VUQ_TRY_ASSIGN(const AddressRange image,
                       code_range(code.image_base, state.code.image(code).bytes.size(),
                                  "linked image address overflow"));
        // The runtime's ranges in the order they are reported in.
        const AddressRange code_and_plans[] = {
            image, program, {plan_region_base, state.exchange_plans[t].end}};
        // Only the first overlap is reported: the image, then the program, then the plan region,
        // then the host runtime ranges, then the template records.
        const AddressRange* range = first_overlap(code_and_plans, tensor);
        if (range == nullptr)
            range = first_overlap(state.host_runtime_ranges[t], tensor);
        if (range == nullptr)
            range = first_overlap(state.template_record_ranges[t], tensor);
        // The message gives both ranges in hex, so the colliding bytes can be found directly.
        if (range != nullptr) {
            return std::unexpected(message(
                fmt::format("static runtime {}..{} overlaps tensor {} on tile {} at {}..{}",
                            hex_address(range->start), hex_address(range->end), allocation.tensor,
                            t, hex_address(tensor.start), hex_address(tensor.end))));
        }
    }
    return {};
}

// insert_or_assign means that of two buffers at the same tile and address, only the later one is
// kept. The initializer segments see a single entry for that key.
InitializerMap initializer_map(std::span<const InitialBuffer> buffers) {
    InitializerMap initial;
    // The words become little-endian bytes here, so the later merge compares and fills bytes, not
    // words.
    for (const InitialBuffer& buffer : buffers)
        initial.insert_or_assign(InitializerKey{buffer.tile, buffer.address},
                                 words_to_le_bytes(buffer.words));
    return initial;
}

// Holds one tile in three numbering schemes: position indexes the state's tables, physical goes
// into the binding.
struct CompletionTile {
    usize position = 0;  // in program order
    u16 logical = 0;
    u32 physical = 0;
};

// The tile whose completion word the host reads: where the first device
// output lies, else the first program's tile.
Result<CompletionTile> completion_tile(const ExecutableGraph& graph, const PackagingState& state) {
    // Set from the first output that has any slice. Outputs without slices are passed over.
    std::optional<u32> physical;
    for (const package::Binding& binding : graph.outputs) {
        if (!binding.slices.empty()) {
            physical = binding.slices.front().tile;
            break;
        }
    }
    // Falls back to the first program's tile. If the topology cannot map it, physical stays empty
    // and the function errors.
    if (!physical && !state.tiles.empty()) {
        const auto first = state.topology.physical(state.tiles.front());
        if (first)
            physical = *first;
    }
    if (!physical)
        return std::unexpected(message("static graph has no tile for diagnostic completion"));
    // The first program position whose tile maps to that physical tile wins.
    for (usize i = 0; i < state.tiles.size(); ++i) {
        const auto candidate = state.topology.physical(state.tiles[i]);
        if (candidate && *candidate == *physical)
            return CompletionTile{i, state.tiles[i], *physical};
    }
    // Reached when an output lies on a physical tile that no program occupies.
    return std::unexpected(message("diagnostic completion tile is outside the schedule"));
}

// Writes `words` little-endian at `address` of the plan region, through
// `bytes`, which the caller keeps from one call to the next.
Result<void> write_plan_words(std::span<u8> region, u32 address, std::span<const u32> words,
                              std::vector<u8>& bytes) {
    // The caller's buffer is reused across rows, so only the first and larger writes allocate; it
    // holds 4 bytes per word.
    bytes.resize(words.size() * 4);
    for (usize i = 0; i < words.size(); ++i)
        store_le32(bytes, 4 * i, words[i]);
    return write_plan_bytes(region, address, bytes);
}

Result<std::vector<u8>> plan_region_bytes(const TileExchangePlans& plans, std::vector<u8>& bytes) {
    // Spans from plan_region_base to the plans' end, for example 64 bytes when the end is
    // plan_region_base + 64, and is empty when the end is not above the base.
    std::vector<u8> region(plans.end > plan_region_base ? plans.end - plan_region_base : 0);
    // Rows are written first and the compute run tables after them, each at its own absolute
    // address inside the region.
    for (const auto& [address, row] : plans.rows)
        VUQ_TRY(write_plan_words(region, address, row, bytes));
    for (const static_codegen::ExchangeComputeRun& run : plans.compute_runs)
        VUQ_TRY(write_plan_words(region, run.table_address, run.table_entries, bytes));
    return region;
}

Result<std::vector<SparseRegion>> host_runtime_regions(const PackagingState& state, usize i,
                                                       u16 physical) {
    // One zero-filled region per packed range, at that range's start, which
    // write_static_host_plans then fills in.
    std::vector<SparseRegion> regions;
    regions.reserve(state.host_runtime_ranges[i].size());
    for (const AddressRange& range : state.host_runtime_ranges[i])
        regions.push_back({range.start, std::vector<u8>(range.end - range.start)});
    VUQ_TRY(write_static_host_plans(physical, state.host_transfers, state.host_plans[i], regions));
    return regions;
}

Result<u32> resolve_record_word(const static_codegen::StaticTemplateRecordWord& word,
                                const elf::LinkedImage& image) {
    // A literal word is used as is. Any other word is taken as a symbol and resolved through the
    // tile's linked image.
    if (const auto* value =
            std::get_if<static_codegen::StaticTemplateRecordWord::Value>(&word.value))
        return value->word;
    const auto& name = std::get<static_codegen::StaticTemplateRecordWord::Symbol>(word.value).name;
    const auto found = image.symbols.find(name);
    // A symbol absent from the image fails the tile, naming the symbol.
    if (found == image.symbols.end())
        return std::unexpected(message(fmt::format("static template references missing {}", name)));
    return found->second;
}

// Contiguous records become one segment.
Result<std::vector<std::pair<u32, std::vector<u8>>>> template_segments(
    const TileExchangePlans& plans, const elf::LinkedImage& image) {
    std::vector<std::pair<u32, std::vector<u8>>> segments;
    for (const static_codegen::StaticTemplatePlan& plan : plans.templates) {
        // Bounded by both lists, so a record without an address is never emitted.
        for (usize r = 0; r < plan.records.size() && r < plan.record_addresses.size(); ++r) {
            const auto& record = plan.records[r];
            // Skipped to match place_template_records, which gave empty records no memory.
            if (record.empty())
                continue;
            std::vector<u32> words;
            for (const auto& word : record) {
                VUQ_TRY_ASSIGN(const u32 value, resolve_record_word(word, image));
                words.push_back(value);
            }
            const std::vector<u8> bytes = words_to_le_bytes(words);
            const u32 address = plan.record_addresses[r];
            // The sum is taken in u64 so that it cannot wrap. For example, a segment at 0x400
            // holding 16 bytes absorbs a record at 0x410. Only the last segment is checked, so
            // out-of-order records start new segments.
            if (!segments.empty() &&
                u64{segments.back().first} + segments.back().second.size() == address) {
                auto& previous = segments.back().second;
                previous.insert(previous.end(), bytes.begin(), bytes.end());
            } else {
                segments.emplace_back(address, bytes);
            }
        }
    }
    return segments;
}

// Appends a segment whose bytes enter the package as a blob; equal bytes
// share one blob.
Result<void> append_segment(package::Application& app, std::vector<package::Segment>& segments,
                            u32 address, std::vector<u8> bytes, u32 flags) {
    // A blob larger than u32 can describe fails here, before anything is added to the package.
    VUQ_TRY_ASSIGN(const u32 size, narrow<u32>(bytes.size()));
    package::Segment segment;
    segment.address = address;
    segment.memory_size = size;
    segment.file_size = size;
    segment.blob = app.add_blob(std::move(bytes));
    segment.blob_offset = 0;
    segment.flags = flags;
    segments.push_back(segment);
    return {};
}

// Entry code, patched support image and program: the tile's code segments.
Result<void> append_code_segments(package::Application& app,
                                  std::vector<package::Segment>& segments,
                                  const PlacedTileCode& code, std::vector<u8> program,
                                  const elf::LinkedImage& image, const SupportImagePatch& patch) {
    // The entry code is built from the linked image's entry and always goes to entry_code_address,
    // which build_tile_image also sets as the tile's entry point.
    VUQ_TRY_ASSIGN(const auto entry, tile_entry_code(image.entry));
    VUQ_TRY_ASSIGN(std::vector<u8> support_image, patch_support_image(image, patch));
    VUQ_TRY(append_segment(app, segments, entry_code_address,
                           std::vector<u8>(entry.begin(), entry.end()), code_segment_flags));
    VUQ_TRY(append_segment(app, segments, code.image_base, std::move(support_image),
                           code_segment_flags));
    // The three code segments are appended in a fixed order: entry code, support image, then
    // program.
    return append_segment(app, segments, code.program_base, std::move(program), code_segment_flags);
}

// The image of the tile at position `i`. Its generated program and its plan
// rows and template records, the tile's largest parts, are taken over: they
// end up in the package's blobs.
Result<package::TileImage> build_tile_image(package::Application& app, const PackagingState& state,
                                            const InitializerMap& initial, usize i, bool profiled,
                                            std::vector<u8> program,
                                            TileExchangePlans exchange_plans,
                                            std::vector<u8>& plan_words) {
    const u16 t = state.tiles[i];
    VUQ_TRY_ASSIGN(const u16 physical, state.topology.physical(t));
    const PlacedTileCode& code = state.code.tiles[i];
    const elf::LinkedImage& linked = state.code.image(code);
    const PackedHostRuntime& runtime = state.host_runtime[i];
    // The patch carries the relocated worker sync and completion addresses, so the support image
    // points at where the host runtime was actually packed.
    const SupportImagePatch patch{code.program_base,  t,       physical, runtime.worker_sync,
                                  runtime.completion, profiled};

    std::vector<package::Segment> segments;
    // Space is reserved for three code segments and the plan region plus one per host runtime
    // range. Template and initializer segments may grow the vector beyond this.
    segments.reserve(4 + state.host_runtime_ranges[i].size());
    VUQ_TRY(append_code_segments(app, segments, code, std::move(program), linked, patch));
    VUQ_TRY_ASSIGN(std::vector<u8> plan_region, plan_region_bytes(exchange_plans, plan_words));
    // A tile whose plan region is empty gets no segment for it.
    if (!plan_region.empty()) {
        VUQ_TRY(append_segment(app, segments, plan_region_base, std::move(plan_region),
                               runtime_data_segment_flags));
    }
    VUQ_TRY_ASSIGN(std::vector<SparseRegion> regions, host_runtime_regions(state, i, physical));
    for (SparseRegion& region : regions) {
        VUQ_TRY(append_segment(app, segments, region.base, std::move(region.bytes),
                               runtime_data_segment_flags));
    }
    // This needs the linked image, because symbol words are resolved against it.
    VUQ_TRY_ASSIGN(auto records, template_segments(exchange_plans, linked));
    for (auto& [address, bytes] : records) {
        VUQ_TRY(append_segment(app, segments, address, std::move(bytes),
                               template_record_segment_flags));
    }
    // Initializer segments are added last and are merged per tile by logical tile t.
    VUQ_TRY(append_initial_segments(app, segments, initial, t));

    package::TileImage image;
    image.physical_tile = physical;
    image.entry_point = entry_code_address;
    image.command_address = 0;
    // The diagnostic address is the relocated completion word, the same one exposed through the
    // completion binding.
    image.diagnostic_address = runtime.completion;
    image.segments = std::move(segments);
    return image;
}

package::Binding completion_binding(const CompletionTile& tile, u32 address) {
    package::Binding binding;
    // A one-element u32 binding with a single slice on the completion tile's physical tile, at the
    // given address.
    binding.name = completion_binding_name;
    binding.dtype = "u32";
    binding.shape = {1};
    binding.slices.push_back({tile.physical, address, 0, 4});
    return binding;
}

void log_packaged(const ExecutableGraph& graph, const PackagingState& state,
                  const package::Application& app, usize max_program_bytes) {
    if (!log::enabled(log::Level::Info, log_target))
        return;
    // All four values stay 0 when there are no tiles, instead of printing the sentinel used to
    // start the minimum.
    u32 min_image = 0, max_image = 0, min_program = 0, max_program = 0;
    if (!state.code.tiles.empty()) {
        // Both minimums start at the largest u32 so that the first tile sets them.
        min_image = min_program = std::numeric_limits<u32>::max();
        for (const PlacedTileCode& code : state.code.tiles) {
            min_image = std::min(min_image, code.image_base);
            max_image = std::max(max_image, code.image_base);
            min_program = std::min(min_program, code.program_base);
            max_program = std::max(max_program, code.program_base);
        }
    }
    VUQ_INFO(log_target, "packaged static executable graph",
             log::Field("tiles", u64{app.tiles.size()}),
             log::Field("exchange_launches", state.exchange_launches),
             log::Field("host_inputs", u64{graph.host_inputs.size()}),
             log::Field("host_outputs", u64{graph.host_outputs.size()}),
             log::Field("max_program_bytes", u64{max_program_bytes}),
             log::Field("distinct_image_bases", u64{state.code.images.size()}),
             log::Field("minimum_image_base", hex_address(min_image)),
             log::Field("maximum_image_base", hex_address(max_image)),
             log::Field("minimum_program_base", hex_address(min_program)),
             log::Field("maximum_program_base", hex_address(max_program)));
}

// One tile image per tile, sorted by physical tile, then the bindings, the
// entry point and the host protocol; validated before it is returned. The
// last step of packaging: the state's programs and plans move into the
// package tile by tile.
Result<package::Application> assemble_package(const ExecutableGraph& graph, PackagingState&& state,
                                              bool profiled) {
    // Built once and read by every tile's image.
    const InitializerMap initial = initializer_map(graph.initial_buffers);
    // Resolved before the loop, which reads only tiles and topology from the state, neither of
    // which is moved.
    VUQ_TRY_ASSIGN(const CompletionTile completion, completion_tile(graph, state));
    // Measured before the loop below moves each program out of the state.
    usize max_program_bytes = 0;
    for (const PlacedTileCode& code : state.code.tiles)
        max_program_bytes = std::max(max_program_bytes, code.program.size());

    package::Application app;
    app.tiles.reserve(state.tiles.size());
    // A row or run table as bytes on its way into a plan region.
    std::vector<u8> plan_words;
    for (usize i = 0; i < state.tiles.size(); ++i) {
        VUQ_TRY_ASSIGN(package::TileImage image,
                       build_tile_image(app, state, initial, i, profiled,
                                        std::move(state.code.tiles[i].program),
                                        std::move(state.exchange_plans[i]), plan_words));
        app.tiles.push_back(std::move(image));
    }
    // The stable sort keeps program order among images that share a physical tile.
    std::ranges::stable_sort(app.tiles, {}, &package::TileImage::physical_tile);

    // Outputs end up in this order: device outputs, then host outputs, then the completion binding
    // last.
    app.inputs = graph.host_inputs;
    app.outputs = graph.outputs;
    app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
    app.outputs.push_back(
        completion_binding(completion, state.host_runtime[completion.position].completion));
    // Registers the single named entry point for the whole graph.
    app.entry_points.push_back({graph_entry_name, 0, 1});
    app.host_exchange = state.host.protocol;

    // Validation runs before logging, so a package that fails validation is never reported as
    // packaged.
    VUQ_TRY(app.validate());
    log_packaged(graph, state, app, max_program_bytes);
    return app;
}

// Every step up to code emission: the steps that read the programs.
Result<void> plan_and_emit(const ExecutableGraph& graph,
                           std::span<const compiler::LoweredTileProgram> programs,
                           std::span<const std::vector<u8>> objects,
                           std::span<const static_codegen::ProfileCode> profile_code,
                           std::span<const StaticTemplateRegion> template_regions,
                           PackagingState& state) {
    // Profile code must either be absent or have exactly one entry per program.
    if (!profile_code.empty() && profile_code.size() != programs.size())
        return std::unexpected(message("profile layout tile count differs from schedule"));
    state.tiles.reserve(programs.size());
    for (const compiler::LoweredTileProgram& program : programs)
        state.tiles.push_back(program.tile);
    // Allocation ranges come first: every placement step avoids them.
    VUQ_TRY(collect_allocation_ranges(graph.schedule, state));
    VUQ_TRY_ASSIGN(state.exchange_launches, exchange_launch_count(programs));
    // Profiling is switched on by any non-empty profile code, and this must precede lay_out_host,
    // which pairs host plans with these exchange plans.
    VUQ_TRY_ASSIGN(state.exchange_plans,
                   deduplicate_exchange_plans(programs, template_regions, !profile_code.empty()));
    VUQ_TRY(lay_out_host(graph, programs, state));
    // Must follow lay_out_host, because it packs the host plans and relocates them in place.
    VUQ_TRY(pack_host_runtimes(state));
    // Must follow packing, because template records are kept clear of the packed host runtime
    // ranges.
    VUQ_TRY(place_template_records(state));
    // Emission runs last, once every runtime address that the code embeds is final.
    return link_and_emit(programs, objects, profile_code, state);
}

}  // namespace

Result<package::Application> package_graph(const ExecutableGraph& graph,
                                           std::span<const std::vector<u8>> objects) {
    // Passes no profile code and no template regions, so the programs are lowered here and the
    // package is not profiled.
    return package_graph_impl(graph, objects, {}, std::nullopt, {});
}

Result<package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<u8>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    const std::optional<std::vector<compiler::LoweredTileProgram>>& lowered_programs,
    std::span<const StaticTemplateRegion> template_regions) {
    const compiler::Schedule& schedule = graph.schedule;
    PackagingState state;
    // The schedule must cover every tile of the topology, or packaging stops before any step runs.
    if (schedule.tile_count != state.topology.tile_count())
        return std::unexpected(
            message("the direct K310 runtime requires a schedule for every discovered tile"));
    // Given pre-lowered programs are used as they are. Their tiles are only checked against the
    // schedule's bounds.
    if (lowered_programs) {
        VUQ_TRY(plan_and_emit(graph, *lowered_programs, objects, profile_code, template_regions,
                              state));
    } else {
        // The programs lowered here, the largest structure of packaging, go
        // with this block, before the package is assembled.
        VUQ_TRY_ASSIGN(const std::vector<compiler::LoweredTileProgram> lowered,
                       schedule.lower_tile_programs(state.topology));
        // The same steps run on the freshly lowered programs.
        VUQ_TRY(plan_and_emit(graph, lowered, objects, profile_code, template_regions, state));
    }
    // This check needs both the code placement and the host runtime and template placements, so it
    // runs after emission.
    VUQ_TRY(check_allocation_overlap(schedule, state));
    // The state is moved in so that programs and plans can move into the package, and profiling is
    // on whenever profile code was given.
    return assemble_package(graph, std::move(state), !profile_code.empty());
}

}  // namespace vuq::runtime
