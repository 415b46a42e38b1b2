/*
 * Lays out a graph's host bindings in one host buffer: inputs first, then outputs, each binding on
 * a 64-byte boundary after a 64-byte header. Each region slice is cut into transfers that never
 * cross a host page. For each transfer, its host pages and file offsets are recorded as host
 * slices, either in one shared HostCall or in a call of its own. Inputs whose tile range reaches
 * above the host-to-tile limit are then moved to one shared staging buffer. The page list, command
 * page and attach order are built last. The host cursor runs through both directions, while inputs
 * and outputs each keep their own file cursor from zero.
 */
#include "vuq/runtime/packaging/static_host_layout.hpp"

#include <algorithm>
#include <cassert>
#include <set>
#include <string>

#include "vuq/exchange/host_transfer.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

// Page 0 starts with 64 bytes that never hold binding data.
constexpr u32 first_binding_offset = 0x40;
// Every binding starts on a Long host packet boundary.
constexpr u32 binding_alignment = 64;
// The mask and page_shift describe the same page only when host_page_size is 4096.
constexpr u32 page_offset_mask = host_page_size - 1;
constexpr u32 page_shift = 12;

// Wraps the text so that any Result-returning function here can return it directly.
std::unexpected<RuntimeError> failure(const char* text) {
    return std::unexpected(RuntimeError::message(text));
}

// Rounds the cursor up to the next 64-byte boundary, so a cursor of 164 gives a base of 192;
// checked_align_up is empty when rounding would pass 2^32.
Result<u32> binding_base(u32 host_cursor) {
    // A cursor this close to the top of the address space only comes from
    // absurd slice offsets: refuse it rather than wrap.
    const auto base = checked_align_up(host_cursor, binding_alignment);
    if (!base)
        return failure("host binding offset overflow");
    return *base;
}

// One region slice of `binding` cut at host page boundaries.
// `append_slices(binding, host offset, file offset, bytes)` records the host
// slices of each transfer as it is cut.
template <typename AppendSlices>
Result<void> append_slice_transfers(const package::Binding& binding,
                                    const package::RegionSlice& slice, HostDirection direction,
                                    u32 base, u64 file_base,
                                    std::vector<StaticHostTransfer>& transfers,
                                    AppendSlices& append_slices) {
    // A slice's file offset is also its offset inside the binding's host region, so it must fit 32
    // bits. A slice at file offset 0x80 of a binding based at 0x40 starts at host offset 0xC0.
    VUQ_TRY_ASSIGN(const u32 slice_offset, narrow<u32>(slice.file_offset));
    const auto first_host_offset = checked_add(base, slice_offset);
    if (!first_host_offset)
        return failure("host binding offset overflow");
    u32 host_offset = *first_host_offset;
    u32 tile_address = slice.tile_address;
    const auto first_file_offset = checked_add(file_base, slice.file_offset);
    // Binding sizes are added to the file cursor with a checked add, so only a cursor near 2^64
    // could trip this.
    assert(first_file_offset && "the file cursor stays far below 64 bits");
    u64 file_offset = *first_file_offset;
    VUQ_TRY_ASSIGN(u32 remaining, narrow<u32>(slice.size));

    while (remaining != 0) {
        // Stops each piece at the next host page boundary. With 4096-byte pages, an offset of
        // 0xFC0 and 200 bytes left gives 64 bytes first, then 136 bytes from 0x1000.
        const u32 bytes = std::min(remaining, host_page_size - (host_offset & page_offset_mask));
        // A tile number that does not fit 16 bits fails the whole layout.
        VUQ_TRY_ASSIGN(const u16 physical_tile, narrow<u16>(slice.tile));
        // copy_destination starts empty; stage_inputs sets it for inputs that it redirects.
        const StaticHostTransfer transfer{direction,   physical_tile, tile_address,
                                          host_offset, bytes,         std::nullopt};
        // Inputs are tested once staging has moved them into the window.
        if (direction == HostDirection::ToHost) {
            // Outputs are checked here against their final addresses. The count is discarded; only
            // a failure matters.
            VUQ_TRY(exchange::tile_to_host_packet_count(physical_tile, tile_address, host_offset,
                                                        bytes));
        }
        // The host slices are recorded before the transfer. A failure returns with neither this
        // transfer nor any later one added.
        VUQ_TRY(append_slices(binding, host_offset, file_offset, bytes));
        transfers.push_back(transfer);

        // All three positions advance together, and each is checked before any is updated.
        const auto next_host = checked_add(host_offset, bytes);
        if (!next_host)
            return failure("host transfer offset overflow");
        const auto next_tile = checked_add(tile_address, bytes);
        if (!next_tile)
            return failure("host transfer tile range overflow");
        const auto next_file = checked_add(file_offset, u64{bytes});
        if (!next_file)
            return failure("host transfer file range overflow");
        host_offset = *next_host;
        tile_address = *next_tile;
        file_offset = *next_file;
        remaining -= bytes;
    }
    return {};
}

// Each binding's base is the aligned host cursor, while its file base is the unaligned file
// cursor. So gaps exist only on the host side: from cursor 0x40, a 100-byte binding moves the host
// cursor to 0xA4, giving the next binding a base of 0xC0, while the file cursor goes from 0 to
// 100.
template <typename AppendSlices>
Result<void> lay_out_bindings(std::span<const package::Binding> bindings, HostDirection direction,
                              u32& host_cursor, u64& file_cursor,
                              std::vector<StaticHostTransfer>& transfers,
                              AppendSlices&& append_slices) {
    for (const auto& binding : bindings) {
        VUQ_TRY_ASSIGN(const u32 base, binding_base(host_cursor));
        const u64 file_base = file_cursor;
        for (const auto& slice : binding.slices) {
            VUQ_TRY(append_slice_transfers(binding, slice, direction, base, file_base, transfers,
                                           append_slices));
        }

        // The size is the highest slice end, not a sum of slice sizes, so holes between slices are
        // counted and overlapping slices are not counted twice.
        VUQ_TRY_ASSIGN(const u64 size, binding_size(binding));
        const auto end = checked_add(u64{base}, size);
        assert(end && "a binding size is far below 64 bits");
        // A binding ending above 32 bits fails here.
        VUQ_TRY_ASSIGN(host_cursor, narrow<u32>(*end));
        const auto next_file = checked_add(file_cursor, size);
        if (!next_file)
            return failure("host binding file range overflow");
        file_cursor = *next_file;
    }
    return {};
}

// The one call of the protocol gathers the host slices of every input
// transfer and of every output transfer, each in transfer order.
Result<void> lay_out_graph_bindings(std::span<const package::Binding> bindings,
                                    HostDirection direction, u32& host_cursor, u64& file_cursor,
                                    std::vector<StaticHostTransfer>& transfers,
                                    package::HostCall& graph) {
    // Inputs and outputs are kept in separate slice lists of the same call.
    std::vector<package::HostSlice>& slices =
        direction == HostDirection::ToTile ? graph.inputs : graph.outputs;
    return lay_out_bindings(
        bindings, direction, host_cursor, file_cursor, transfers,
        [&](const package::Binding&, u32 host_offset, u64 file_offset, u32 bytes) {
            return append_host_slices(slices, host_offset, file_offset, bytes);
        });
}

// Staging is needed when the tile range ends above host_to_tile_limit or its end overflows 32
// bits. A transfer that starts 16 bytes below the limit with 32 bytes is staged.
bool needs_staging(const StaticHostTransfer& transfer) {
    const auto end = checked_add(transfer.tile_address, transfer.bytes);
    return !end || *end > host_to_tile_limit;
}

// Inputs that reach above the host-to-tile window land in one staging buffer,
// shared by every staged transfer on every tile and as large as the largest,
// and the device copies them home.
Result<void> stage_inputs(const compiler::Schedule& schedule,
                          std::vector<StaticHostTransfer>& inputs) {
    // Every staged transfer is redirected to the same address, so the buffer is as large as the
    // largest of them, not their sum.
    u32 staging_bytes = 0;
    std::set<u16> staging_tiles;
    for (const auto& transfer : inputs) {
        if (needs_staging(transfer)) {
            staging_bytes = std::max(staging_bytes, transfer.bytes);
            staging_tiles.insert(transfer.physical_tile);
        }
    }

    // A buffer is only allocated when some input needs staging; the reserved list passed is empty.
    std::optional<u32> staging_address;
    if (staging_bytes != 0) {
        VUQ_TRY_ASSIGN(const u32 address,
                       allocate_low_runtime_range(schedule, staging_bytes, staging_tiles, {}));
        assert(checked_add(address, staging_bytes) && "the staging range lies in the window");
        staging_address = address;
    }

    for (auto& transfer : inputs) {
        if (!needs_staging(transfer))
            continue;
        // Every transfer cut by append_slice_transfers has at least one byte, so a staged one from
        // there always leads to an allocation.
        if (!staging_address)
            return failure("missing host staging allocation");
        // The transfer now writes to the staging buffer, and its original tile address becomes the
        // place the device copies it to.
        transfer.copy_destination = transfer.tile_address;
        transfer.tile_address = *staging_address;
    }
    // Every input is checked after staging, so each check sees its final tile address.
    for (const auto& transfer : inputs) {
        VUQ_TRY(exchange::host_to_tile_packet_count(transfer.physical_tile, transfer.tile_address,
                                                    transfer.host_offset, transfer.bytes));
    }
    return {};
}

// The data pages, then one more page for the command word, attached first.
Result<void> lay_out_pages(package::HostExchange& protocol, u32 host_cursor) {
    // Rounds the cursor up to whole pages, with at least one data page. With 4096-byte pages, a
    // cursor of 0x1234 gives 0x2000, or two data pages.
    const auto data_end = checked_align_up(std::max(host_cursor, host_page_size), host_page_size);
    if (!data_end)
        return failure("host binding offset overflow");
    const u32 data_pages = *data_end >> page_shift;

    protocol.pages.reserve(u64{data_pages} + 1);
    // The loop runs to data_pages inclusive, adding one page past the data for the command word.
    for (u32 index = 0; index <= data_pages; ++index)
        protocol.pages.push_back({.index = index, .size = host_page_size});
    protocol.command_page = data_pages;
    protocol.command_offset = 0;
    protocol.attach_order.reserve(u64{data_pages} + 1);
    // The command page is attached first, then the data pages in ascending order: two data pages
    // give 2, 0, 1.
    protocol.attach_order.push_back(data_pages);
    for (u32 index = 0; index < data_pages; ++index)
        protocol.attach_order.push_back(index);
    protocol.startup_mark = host_startup_mark;
    return {};
}

}  // namespace

std::string_view host_direction_name(HostDirection direction) {
    return direction == HostDirection::ToTile ? "ToTile" : "ToHost";
}

// A graph with no host bindings gets an empty layout, with no pages and no call.
Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph) {
    StaticHostLayout layout;
    if (graph.host_inputs.empty() && graph.host_outputs.empty())
        return layout;

    // Outputs follow inputs in the shared host buffer, but the two file cursors are separate, so
    // each direction's file offsets start at zero.
    u32 host_cursor = first_binding_offset;
    u64 input_file_cursor = 0;
    u64 output_file_cursor = 0;
    package::HostCall call;
    call.name = "graph";
    call.command = 0;
    VUQ_TRY(lay_out_graph_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor,
                                   input_file_cursor, layout.inputs, call));
    VUQ_TRY(lay_out_graph_bindings(graph.host_outputs, HostDirection::ToHost, host_cursor,
                                   output_file_cursor, layout.outputs, call));
    // Staging runs after both directions are laid out, so it sees every input transfer.
    VUQ_TRY(stage_inputs(graph.schedule, layout.inputs));

    const usize transfers = layout.inputs.size() + layout.outputs.size();
    VUQ_TRY_ASSIGN(const u32 transfer_count, narrow<u32>(transfers));
    // The phase count covers the inputs and outputs together, giving 2n−1 phases for n transfers.
    VUQ_TRY_ASSIGN(call.phases, host_transfer_phase_count(transfer_count));
    VUQ_TRY(lay_out_pages(layout.protocol, host_cursor));
    layout.protocol.calls.push_back(std::move(call));
    return layout;
}

// Each transfer becomes a call named after its binding. Because transfers stop at page boundaries,
// a binding that spans pages gives several calls with the same name.
Result<void> append_host_bindings(std::span<const package::Binding> bindings,
                                  HostDirection direction, u32& host_cursor, u64& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<package::HostCall>& calls) {
    // A call of its own for every transfer.
    return lay_out_bindings(
        bindings, direction, host_cursor, file_cursor, transfers,
        [&](const package::Binding& binding, u32 host_offset, u64 file_offset,
            u32 bytes) -> Result<void> {
            package::HostCall call;
            call.name = binding.name;
            auto& slices = direction == HostDirection::ToTile ? call.inputs : call.outputs;
            VUQ_TRY(append_host_slices(slices, host_offset, file_offset, bytes));
            calls.push_back(std::move(call));
            return {};
        });
}

// Splits a host range at page boundaries. Each piece records its page index, its offset in that
// page and its file offset. An empty size adds nothing.
Result<void> append_host_slices(std::vector<package::HostSlice>& slices, u32 host_offset,
                                u64 file_offset, u64 size) {
    while (size != 0) {
        const u32 page_offset = host_offset & page_offset_mask;
        // The piece never exceeds host_page_size, so it fits 32 bits.
        const u32 count = static_cast<u32>(std::min<u64>(size, host_page_size - page_offset));
        slices.push_back({.page = host_offset >> page_shift,
                          .page_offset = page_offset,
                          .file_offset = file_offset,
                          .size = count});
        const auto next_host = checked_add(host_offset, count);
        if (!next_host)
            return failure("host page offset overflow");
        const auto next_file = checked_add(file_offset, u64{count});
        if (!next_file)
            return failure("host file offset overflow");
        host_offset = *next_host;
        file_offset = *next_file;
        size -= count;
    }
    return {};
}

// With n transfers there are n−1 handshakes between them, so 3 transfers give 5 phases. More than
// 2^31−1 transfers fail.
Result<u32> host_transfer_phase_count(u32 transfers) {
    if (transfers == 0)
        return 0;
    // A handshake between every two transfers.
    const auto doubled = checked_mul(transfers, u32{2});
    if (!doubled)
        return failure("host phase count overflow");
    return *doubled - 1;
}

// Two slices at file offsets 0 and 32 of sizes 16 and 8 give 40. A binding with no slices has size
// 0.
Result<u64> binding_size(const package::Binding& binding) {
    u64 size = 0;
    for (const auto& slice : binding.slices) {
        const auto end = checked_add(slice.file_offset, slice.size);
        if (!end)
            return failure("host binding size overflow");
        size = std::max(size, *end);
    }
    return size;
}

}  // namespace vuq::runtime
