// The two report files. Every list and text is set, also when empty, so a
// reader never meets an absent pointer where the record had an empty value.

#include <capnp/message.h>

#include "message_io.hpp"
#include "profile_schema.hpp"
#include "vuq/package/cycle_profile.capnp.h"
#include "vuq/package/memory_profile.capnp.h"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"

namespace vuq::package {
namespace {

// Copies one step into its wire struct. The metadata list is sized to the step's entries before it
// is filled, so an empty metadata vector still gives an empty list that is initialized.
void write_step(wire::ProfileStep::Builder out, const ProfileStep& step) {
    out.setLocalIndex(step.local_index);
    out.setPhase(step.phase);
    out.setEpoch(step.epoch);
    out.setOperation(capnp_text(step.operation));
    // The step kind is cast straight to the wire enum, so the in-memory and wire enumerators must
    // keep the same numeric values.
    out.setKind(static_cast<wire::StepKind>(step.kind));
    out.setKernel(capnp_text(step.kernel));
    auto metadata = out.initMetadata(list_size(step.metadata.size()));
    for (unsigned i = 0; i < step.metadata.size(); ++i) {
        metadata[i].setName(capnp_text(step.metadata[i].name));
        metadata[i].setValue(capnp_text(step.metadata[i].value));
    }
}

// Fills a cycle profile root with the schema version from profile_schema.hpp and the clock rate.
// Then it adds each tile, with its samples in report order; each sample carries its cycle bounds
// and a nested step.
void build_cycle_profile(const ProfileReport& report, wire::Profile::Builder root) {
    root.setSchemaVersion(cycle_profile_schema_version);
    root.setClockHz(report.clock_hz);
    auto tiles = root.initTiles(list_size(report.tiles.size()));
    for (unsigned i = 0; i < report.tiles.size(); ++i) {
        const TileProfile& tile = report.tiles[i];
        tiles[i].setPhysicalTile(tile.physical_tile);
        auto samples = tiles[i].initSamples(list_size(tile.samples.size()));
        for (unsigned k = 0; k < tile.samples.size(); ++k) {
            samples[k].setStartCycle(tile.samples[k].start_cycle);
            samples[k].setEndCycle(tile.samples[k].end_cycle);
            write_step(samples[k].initStep(), tile.samples[k].step);
        }
    }
}

// The memory profile counterpart. The tensor field holds 0 when a region has no tensor, so tensor
// 0 and no tensor differ only in the separate hasTensor flag.
void build_memory_profile(const MemoryProfile& profile, wire::MemoryProfile::Builder root) {
    root.setSchemaVersion(memory_profile_schema_version);
    root.setMemoryBase(profile.memory_base);
    root.setMemorySize(profile.memory_size);
    auto tiles = root.initTiles(list_size(profile.tiles.size()));
    for (unsigned i = 0; i < profile.tiles.size(); ++i) {
        const TileMemory& tile = profile.tiles[i];
        tiles[i].setLogicalTile(tile.logical_tile);
        tiles[i].setPhysicalTile(tile.physical_tile);
        auto regions = tiles[i].initRegions(list_size(tile.regions.size()));
        for (unsigned k = 0; k < tile.regions.size(); ++k) {
            const MemoryRegion& region = tile.regions[k];
            auto out = regions[k];
            out.setAddress(region.address);
            out.setSize(region.size);
            out.setCategory(capnp_text(region.category));
            out.setName(capnp_text(region.name));
            out.setHasTensor(region.tensor.has_value());
            out.setTensor(region.tensor.value_or(0));
            out.setLiveFrom(region.live_from);
            out.setLiveUntil(region.live_until);
        }
    }
}

// Both write methods share this. It wraps the build function in the callback that
// write_built_message expects, and that callback always reports success, so any failure comes from
// write_built_message itself.
template <typename Root, typename Record, typename Build>
Result<void> write_report(const Record& record, Build build, UniqueFd output) {
    return write_built_message<Root>(output.get(),
                                     [&](typename Root::Builder root) -> Result<void> {
                                         build(record, root);
                                         return {};
                                     });
}

}  // namespace

// The output descriptor is taken by value and moved on, so this call consumes it.
Result<void> ProfileReport::write(UniqueFd output) const {
    return write_report<wire::Profile>(*this, build_cycle_profile, std::move(output));
}

Result<void> MemoryProfile::write(UniqueFd output) const {
    return write_report<wire::MemoryProfile>(*this, build_memory_profile, std::move(output));
}

}  // namespace vuq::package
