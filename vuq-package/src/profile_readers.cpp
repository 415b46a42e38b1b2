// Reading the two profile files. They come from outside, like a package: the
// message library bounds-checks pointers and counts (its exceptions become
// Capnp), and everything a tool relies on is checked here in a first pass over
// the whole message, before any record is handed out. Later passes walk the
// same records the same way with a fresh reader, so they stay within the
// traversal limit that the first one met, and skip the checks.

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "message_io.hpp"
#include "profile_schema.hpp"
#include "vuq/package/application.hpp"
#include "vuq/package/cycle_profile.capnp.h"
#include "vuq/package/memory_profile.capnp.h"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::package {
namespace {

enum class Pass : u8 { Check, Visit };

std::unexpected<PackageError> invalid(std::string message) {
    return std::unexpected(PackageError::invalid(std::move(message)));
}

std::string_view text_of(capnp::Text::Reader text) {
    return {text.begin(), text.size()};
}

// `what` names the text for the message, e.g. "the operation of sample 2 of
// tile 5"; it is called only for a text that fails.
template <typename What>
Result<void> check_utf8(std::string_view text, What&& what) {
    if (!is_valid_utf8(text))
        return std::unexpected(PackageError::utf8("invalid byte sequence in " + what()));
    return {};
}

// Marks a tile number as seen; refuses one out of range or seen before.
Result<void> check_tile(std::vector<bool>& seen, u32 tile, std::string_view numbering) {
    if (tile >= profile_tile_count)
        return invalid(
            fmt::format("{} tile {} is not below {}", numbering, tile, profile_tile_count));
    if (seen[tile])
        return invalid(fmt::format("{} tile {} is listed twice", numbering, tile));
    seen[tile] = true;
    return {};
}

// Runs one pass over a message read whole: under the library's guards, with
// a reader of its own.
template <typename Root, typename Walk>
Result<void> pass_over(const ReadMessage& message, Walk&& walk) {
    return guard_memory([&]() -> Result<void> {
        return guard_capnp([&]() -> Result<void> {
            const auto reader = message.fresh_reader();
            return walk(reader->template getRoot<Root>());
        });
    });
}

// ---- cycle profile

Result<void> check_cycle_header(wire::Profile::Reader root) {
    if (root.getSchemaVersion() != cycle_profile_schema_version)
        return invalid(fmt::format("schema version {} is not {}", root.getSchemaVersion(),
                                   cycle_profile_schema_version));
    if (root.getClockHz() == 0)
        return invalid("clock rate is 0 Hz");
    return {};
}

Result<void> check_sample(const CycleSampleView& sample, u32 index, u32 tile) {
    if (sample.end_cycle < sample.start_cycle)
        return invalid(
            fmt::format("sample {} of tile {} ends at cycle {}, before its start at cycle {}",
                        index, tile, sample.end_cycle, sample.start_cycle));
    const auto where = [&](std::string_view field) {
        return [=] { return fmt::format("the {} of sample {} of tile {}", field, index, tile); };
    };
    VUQ_TRY(check_utf8(sample.operation, where("operation")));
    VUQ_TRY(check_utf8(sample.kernel, where("kernel")));
    for (const ProfileMetadataView& entry : sample.metadata) {
        VUQ_TRY(check_utf8(entry.name, where("metadata names")));
        VUQ_TRY(check_utf8(entry.value, where("metadata values")));
    }
    return {};
}

// Hands every sample to `visit` (a bool(usize tile, const CycleSampleView&)),
// checking each first in the Check pass.
template <typename Visit>
Result<void> walk_samples(wire::Profile::Reader root, Pass pass, Visit&& visit) {
    std::vector<ProfileMetadataView> metadata;
    std::vector<bool> seen(pass == Pass::Check ? profile_tile_count : 0);
    const auto tiles = root.getTiles();
    for (u32 t = 0; t < tiles.size(); ++t) {
        const auto tile = tiles[t];
        const u32 physical = tile.getPhysicalTile();
        if (pass == Pass::Check)
            VUQ_TRY(check_tile(seen, physical, "physical"));
        const auto samples = tile.getSamples();
        for (u32 k = 0; k < samples.size(); ++k) {
            const auto sample = samples[k];
            const auto step = sample.getStep();
            const u16 kind = static_cast<u16>(step.getKind());
            if (pass == Pass::Check && kind > static_cast<u16>(ProfileStepKind::Idle))
                return std::unexpected(PackageError::schema_enum(kind));
            const auto entries = step.getMetadata();
            metadata.clear();
            metadata.reserve(entries.size());
            for (const auto entry : entries)
                metadata.push_back({text_of(entry.getName()), text_of(entry.getValue())});
            const CycleSampleView view{.local_index = step.getLocalIndex(),
                                       .phase = step.getPhase(),
                                       .epoch = step.getEpoch(),
                                       .operation = text_of(step.getOperation()),
                                       .kind = static_cast<ProfileStepKind>(kind),
                                       .kernel = text_of(step.getKernel()),
                                       .metadata = metadata,
                                       .start_cycle = sample.getStartCycle(),
                                       .end_cycle = sample.getEndCycle()};
            if (pass == Pass::Check)
                VUQ_TRY(check_sample(view, k, physical));
            if (!visit(usize{t}, view))
                return {};
        }
    }
    return {};
}

// ---- memory profile

Result<void> check_memory_header(wire::MemoryProfile::Reader root) {
    if (root.getSchemaVersion() != memory_profile_schema_version)
        return invalid(fmt::format("schema version {} is not {}", root.getSchemaVersion(),
                                   memory_profile_schema_version));
    if (root.getMemoryBase() != tile_memory_base || root.getMemorySize() != tile_memory_size)
        return invalid(fmt::format(
            "memory window from {:#x}, {:#x} bytes, is not the card's tile memory (from {:#x}, "
            "{:#x} bytes)",
            root.getMemoryBase(), root.getMemorySize(), tile_memory_base, tile_memory_size));
    return {};
}

Result<void> check_region(const MemoryRegionView& region, u32 index, u32 tile) {
    if (region.address < tile_memory_base ||
        u64{region.address} + region.size > u64{tile_memory_end})
        return invalid(fmt::format(
            "region {} of tile {} at {:#x}, {:#x} bytes, lies outside tile memory {:#x}..{:#x}",
            index, tile, region.address, region.size, tile_memory_base, tile_memory_end));
    if (region.live_until < region.live_from)
        return invalid(
            fmt::format("region {} of tile {} lives until phase {}, before its first phase {}",
                        index, tile, region.live_until, region.live_from));
    const auto where = [&](std::string_view field) {
        return [=] { return fmt::format("the {} of region {} of tile {}", field, index, tile); };
    };
    VUQ_TRY(check_utf8(region.category, where("category")));
    VUQ_TRY(check_utf8(region.name, where("name")));
    return {};
}

// Hands every tile to `visit` (a bool(const TileMemoryView&)), checking each
// first in the Check pass.
template <typename Visit>
Result<void> walk_tiles(wire::MemoryProfile::Reader root, Pass pass, Visit&& visit) {
    std::vector<MemoryRegionView> regions;
    std::vector<bool> logical_seen(pass == Pass::Check ? profile_tile_count : 0);
    std::vector<bool> physical_seen(logical_seen.size());
    for (const auto tile : root.getTiles()) {
        const u32 logical = tile.getLogicalTile();
        const u32 physical = tile.getPhysicalTile();
        if (pass == Pass::Check) {
            VUQ_TRY(check_tile(logical_seen, logical, "logical"));
            VUQ_TRY(check_tile(physical_seen, physical, "physical"));
        }
        const auto entries = tile.getRegions();
        regions.clear();
        regions.reserve(entries.size());
        for (u32 k = 0; k < entries.size(); ++k) {
            const auto entry = entries[k];
            const MemoryRegionView region{.address = entry.getAddress(),
                                          .size = entry.getSize(),
                                          .category = text_of(entry.getCategory()),
                                          .name = text_of(entry.getName()),
                                          .tensor = entry.getHasTensor()
                                                        ? std::optional<u64>(entry.getTensor())
                                                        : std::nullopt,
                                          .live_from = entry.getLiveFrom(),
                                          .live_until = entry.getLiveUntil()};
            if (pass == Pass::Check)
                VUQ_TRY(check_region(region, k, physical));
            regions.push_back(region);
        }
        // Both numbers are below 1472 once checked.
        const TileMemoryView view{.logical_tile = static_cast<u16>(logical),
                                  .physical_tile = static_cast<u16>(physical),
                                  .regions = regions};
        if (!visit(view))
            return {};
    }
    return {};
}

}  // namespace

struct CycleProfileFile::Message {
    ReadMessage message;
};

CycleProfileFile::CycleProfileFile(std::unique_ptr<Message> message)
    : message_(std::move(message)) {}
CycleProfileFile::CycleProfileFile(CycleProfileFile&&) noexcept = default;
CycleProfileFile& CycleProfileFile::operator=(CycleProfileFile&&) noexcept = default;
CycleProfileFile::~CycleProfileFile() = default;

Result<CycleProfileFile> CycleProfileFile::read(UniqueFd input) {
    return guard_memory([&]() -> Result<CycleProfileFile> {
        VUQ_TRY_ASSIGN(ReadMessage message,
                       ReadMessage::from_fd(input.get(), max_profile_file_bytes));
        input.reset();
        CycleProfileFile file(std::make_unique<Message>(Message{std::move(message)}));
        VUQ_TRY(pass_over<wire::Profile>(
            file.message_->message, [&](wire::Profile::Reader root) -> Result<void> {
                VUQ_TRY(check_cycle_header(root));
                VUQ_TRY(walk_samples(root, Pass::Check, [&](usize, const CycleSampleView&) {
                    ++file.sample_count_;
                    return true;
                }));
                file.clock_hz_ = root.getClockHz();
                for (const auto tile : root.getTiles())
                    file.physical_tiles_.push_back(tile.getPhysicalTile());
                return {};
            }));
        return file;
    });
}

Result<void> CycleProfileFile::for_each_sample(const SampleVisit& visit) const {
    return pass_over<wire::Profile>(message_->message, [&](wire::Profile::Reader root) {
        return walk_samples(root, Pass::Visit, visit);
    });
}

struct MemoryProfileFile::Message {
    ReadMessage message;
};

MemoryProfileFile::MemoryProfileFile(std::unique_ptr<Message> message)
    : message_(std::move(message)) {}
MemoryProfileFile::MemoryProfileFile(MemoryProfileFile&&) noexcept = default;
MemoryProfileFile& MemoryProfileFile::operator=(MemoryProfileFile&&) noexcept = default;
MemoryProfileFile::~MemoryProfileFile() = default;

Result<MemoryProfileFile> MemoryProfileFile::read(UniqueFd input) {
    return guard_memory([&]() -> Result<MemoryProfileFile> {
        VUQ_TRY_ASSIGN(ReadMessage message,
                       ReadMessage::from_fd(input.get(), max_profile_file_bytes));
        input.reset();
        MemoryProfileFile file(std::make_unique<Message>(Message{std::move(message)}));
        VUQ_TRY(pass_over<wire::MemoryProfile>(
            file.message_->message, [&](wire::MemoryProfile::Reader root) -> Result<void> {
                VUQ_TRY(check_memory_header(root));
                file.memory_base_ = root.getMemoryBase();
                file.memory_size_ = root.getMemorySize();
                return walk_tiles(root, Pass::Check, [&](const TileMemoryView&) {
                    ++file.tile_count_;
                    return true;
                });
            }));
        return file;
    });
}

Result<void> MemoryProfileFile::for_each_tile(const TileVisit& visit) const {
    return pass_over<wire::MemoryProfile>(message_->message, [&](wire::MemoryProfile::Reader root) {
        return walk_tiles(root, Pass::Visit, visit);
    });
}

}  // namespace vuq::package
