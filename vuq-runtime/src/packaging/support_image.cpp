/*
 * Picks the symbols to keep when linking a tile's support objects. These are runtime entry points,
 * plus sampling symbols when profiled, plus one kernel symbol per distinct compute operation. The
 * objects are linked at a given base with static_start_symbol as entry. patch_support_image then
 * copies the linked bytes and writes per-tile values into setzi immediates found at named patch
 * symbols. tile_entry_code builds an 8-byte stub that loads and branches to an entry address.
 */
#include "vuq/runtime/packaging/support_image.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/codegen/static_runtime_symbols.hpp"
#include "vuq/runtime/packaging/static_runtime_interface.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

// The mask covers the low 20 bits of a 32-bit instruction word; patch values must fit inside it.
constexpr u32 setzi_immediate_mask = 0b0000'0000'0000'1111'1111'1111'1111'1111;

// Byte offset of a patch point inside the image.
Result<u64> patch_offset(const elf::LinkedImage& image, std::string_view name) {
    // Turns a symbol address into a byte offset by subtracting the image base. It fails when the
    // symbol is missing or lies below the base; the upper bound is checked when patching.
    const auto found = image.symbols.find(name);
    if (found == image.symbols.end())
        return std::unexpected(
            RuntimeError::message(fmt::format("static runtime has no {} symbol", name)));
    if (found->second < image.base)
        return std::unexpected(
            RuntimeError::message(fmt::format("{} precedes the linked image", name)));
    return u64{found->second - image.base};
}

}  // namespace

// Four runtime symbols are always kept; profiling adds the two sampling symbols.
std::vector<std::string> runtime_symbols(bool profiled) {
    std::vector<std::string> symbols{
        std::string(worker_barrier_symbol),
        std::string(complete_symbol),
        std::string(host_run_symbol),
        std::string(repeat_call_symbol),
    };
    if (profiled) {
        symbols.emplace_back(sample_cycle_symbol);
        symbols.emplace_back(sample_cycle_next_symbol);
    }
    return symbols;
}

// Clears `operations`, then fills it with each distinct operation name of the program's compute
// steps, sorted. Steps without compute are skipped.
void kernel_operations(const compiler::LoweredTileProgram& program,
                       std::vector<std::string_view>& operations) {
    operations.clear();
    for (const compiler::LoweredTileStep& step : program.steps) {
        const auto* compute = step.compute();
        if (compute == nullptr)
            continue;
        const std::string_view operation = compute->command.specialization.operation;
        if (std::ranges::find(operations, operation) == operations.end())
            operations.push_back(operation);
    }
    std::ranges::sort(operations);
}

std::vector<std::string> retained_symbols(std::span<const std::string_view> operations,
                                          bool has_compute_runs, bool profiled) {
    std::vector<std::string> symbols = runtime_symbols(profiled);
    symbols.reserve(symbols.size() + 1 + operations.size());
    if (has_compute_runs)
        symbols.emplace_back(exchange_compute_run_symbol);
    for (const std::string_view operation : operations)
        symbols.push_back(kernel_symbol(operation));
    // Sorting then unique drops any duplicate, so a kernel symbol equal to a runtime symbol
    // appears once.
    std::ranges::sort(symbols);
    const auto [first, last] = std::ranges::unique(symbols);
    symbols.erase(first, last);
    return symbols;
}

std::vector<std::string> tile_retained_symbols(const compiler::LoweredTileProgram& program,
                                               bool has_compute_runs, bool profiled) {
    std::vector<std::string_view> operations;
    kernel_operations(program, operations);
    return retained_symbols(operations, has_compute_runs, profiled);
}

Result<elf::LinkedImage> link_support_image(std::span<const std::vector<u8>> objects,
                                            const std::vector<std::string>& retained, u32 base) {
    elf::LinkOptions options;
    options.image_base = base;
    options.entry_symbol = std::string(static_start_symbol);
    options.retained_symbols = retained;
    VUQ_TRY_ASSIGN(elf::LinkedImage image, elf::link(objects, options));
    return image;
}

// Fails when the value needs more than 20 bits or the 4-byte word runs past the code. Otherwise it
// keeps the word's upper 12 bits and replaces the lower 20, so 0x100000 is refused.
Result<void> patch_setzi_immediate(std::span<u8> code, u64 offset, u32 value) {
    const std::optional<u64> end = checked_add<u64>(offset, 4);
    if (value > setzi_immediate_mask || !end || *end > code.size())
        return std::unexpected(RuntimeError::message("setzi patch is outside its encoding range"));
    const u32 word = load_le32(code, offset);
    store_le32(code, offset, (word & ~setzi_immediate_mask) | value);
    return {};
}

// Two 32-bit words stored little-endian: a setzi carrying the entry address, then a branch, both
// encoded with operand 0.
Result<std::array<u8, 8>> tile_entry_code(u32 entry) {
    VUQ_TRY_ASSIGN(const u32 jump, exchange::encode_setzi_m(0, entry));
    VUQ_TRY_ASSIGN(const u32 branch, exchange::encode_br_m(0));
    std::array<u8, 8> code{};
    store_le32(code, 0, jump);
    store_le32(code, 4, branch);
    return code;
}

Result<std::vector<u8>> patch_support_image(const elf::LinkedImage& image,
                                            const SupportImagePatch& patch) {
    // The image is left unchanged; only this copy is patched.
    std::vector<u8> bytes = image.bytes;

    VUQ_TRY_ASSIGN(const u64 program_address, patch_offset(image, program_address_patch));
    VUQ_TRY_ASSIGN(const u64 context_base, patch_offset(image, worker_sync_context_base_patch));
    VUQ_TRY_ASSIGN(const u64 worker_base, patch_offset(image, worker_base_patch));
    VUQ_TRY_ASSIGN(const u64 prng_seed_base, patch_offset(image, prng_seed_base_patch));
    std::optional<u64> sample_base;
    std::optional<u64> sample_next_base;
    // The sampling patch points are looked up only when profiled, so an unprofiled image need not
    // define them.
    if (patch.profiled) {
        VUQ_TRY_ASSIGN(sample_base, patch_offset(image, sample_worker_base_patch));
        VUQ_TRY_ASSIGN(sample_next_base, patch_offset(image, sample_next_worker_base_patch));
    }
    VUQ_TRY_ASSIGN(const u64 completion, patch_offset(image, completion_address_patch));

    // A sum past 32 bits saturates, so that the patch refuses it instead of
    // storing a wrapped address.
    const u32 worker_area = checked_add(patch.worker_sync_address, worker_sync_header_bytes)
                                .value_or(std::numeric_limits<u32>::max());
    VUQ_TRY(patch_setzi_immediate(bytes, program_address, patch.program_base));
    // Tile-indexed values are scaled by 8: logical tile 3 gives 24, and physical tile 0 gives 8
    // for the seed base. A result above 20 bits fails the patch.
    VUQ_TRY(patch_setzi_immediate(bytes, context_base, u32{patch.logical_tile} * 8));
    VUQ_TRY(patch_setzi_immediate(bytes, worker_base, worker_area));
    VUQ_TRY(patch_setzi_immediate(bytes, prng_seed_base, (u32{patch.physical_tile} + 1) * 8));
    if (patch.profiled) {
        // The saturated u32 maximum is above the mask, so an overflowing worker area fails here as
        // well.
        VUQ_TRY(patch_setzi_immediate(bytes, *sample_base, worker_area));
        VUQ_TRY(patch_setzi_immediate(bytes, *sample_next_base, worker_area));
    }
    VUQ_TRY(patch_setzi_immediate(bytes, completion, patch.completion_address));
    return bytes;
}

}  // namespace vuq::runtime
