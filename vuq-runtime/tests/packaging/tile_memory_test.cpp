/*
 * Tests for tile-memory placement. Alignment, overlap and allocation-range helpers are checked
 * first. Executable code takes whole 16384-byte elements at or above the plan end. A data region
 * takes the first fit from the low free bytes at 0x4c018 upward. Data objects are packed largest
 * first into the best-fitting gap. DataObjectPacker can be reused tile after tile. A low runtime
 * range is allocated inside the exchange window. The region writers must stay inside their
 * buffers. Allocations and reserved ranges are passed as half-open address ranges.
 */
#include "vuq/runtime/packaging/tile_memory.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vuq/exchange/topology.hpp"

namespace vuq::runtime {
namespace {

using Ranges = std::vector<AddressRange>;

std::string error_text(const RuntimeError& error) {
    return error.display();
}

// The allocations of the placement examples: staging in the exchange window,
// accumulators in the interleaved region and resident blocks from 0xa0000.
const Ranges gemm_like = {{0x50000, 0x54000}, {0x80000, 0x84000}, {0xa0000, 0xe0000}};

TEST(TileMemoryAddresses, AlignAndOverlap) {
    // Both helpers take power-of-two alignments. An address already on the boundary is returned
    // unchanged, so 0x50000 stays 0x50000.
    EXPECT_EQ(align_up(0x4c018, 0x4000), 0x50000u);
    EXPECT_EQ(align_up(0x50000, 0x4000), 0x50000u);
    EXPECT_EQ(align_up(0x58024, 8), 0x58028u);
    EXPECT_EQ(align_down(0x5bfff, 0x4000), 0x58000u);
    EXPECT_EQ(align_down(0x58000, 0x4000), 0x58000u);

    // Ranges are half-open, so ranges that only touch do not overlap. The empty range at 0x150
    // inside 0x100..0x200 still counts as overlapping.
    EXPECT_FALSE(ranges_overlap(0x100, 0x200, 0x200, 0x300));
    EXPECT_FALSE(ranges_overlap(0x200, 0x300, 0x100, 0x200));
    EXPECT_TRUE(ranges_overlap(0x150, 0x150, 0x100, 0x200));
    EXPECT_TRUE(ranges_overlap(0x100, 0x201, 0x200, 0x300));
}

TEST(TileMemoryAddresses, AllocationRangeRefusesAnEndPastTheAddressSpace) {
    compiler::Allocation allocation;
    allocation.address = 0xa0000;
    allocation.size = 0x100;
    EXPECT_EQ(allocation_range(allocation), (AddressRange{0xa0000, 0xa0100}));

    // 0xFFFFFF00 + 0x100 is 2^32, past the 32-bit address space, so it is refused instead of
    // wrapping to 0.
    allocation.address = 0xFFFF'FF00;
    allocation.size = 0x100;
    ASSERT_FALSE(allocation_range(allocation));
    EXPECT_EQ(error_text(allocation_range(allocation).error()), "allocation address overflow");
}

TEST(ExecutablePlacement, CodeStartsAtTheFirstElementAtOrAboveThePlanEnd) {
    // The arguments are the allocations, the tile, the plan end, the size and the reserved ranges.
    // A plan end of 0x59000 rounds up to the next element, 0x5c000.
    EXPECT_EQ(executable_region_base_for_tile({}, 3, 0x58000, 0x100, {}), 0x58000u);
    EXPECT_EQ(executable_region_base_for_tile({}, 3, 0x59000, 0x100, {}), 0x5c000u);
    // 0x4c000..0x58000 never holds code, whatever the plan end.
    EXPECT_EQ(executable_region_base_for_tile({}, 3, 0x40000, 0x100, {}), 0x58000u);
}

TEST(ExecutablePlacement, TheLargerObjectGoesFirstAndTiesGoToTheProgram) {
    struct Case {
        u32 image_size;
        u32 program_size;
        ExecutableBases expected;
    };
    // Above plan end 0x59000, code may use 0x5c000..0x80000 and 0x88000..0xa0000. The larger
    // object is placed first, so a 0x9000 program takes 0x5c000..0x68000 and the image follows. In
    // the last case the 0x20000 image ends at 0x7c000, and the 0x9000 program needs three
    // elements, so it moves to 0x88000.
    const Case cases[] = {
        {0x6000, 0x9000, {.image_base = 0x68000, .program_base = 0x5c000}},
        {0x9000, 0x9000, {.image_base = 0x68000, .program_base = 0x5c000}},
        // One element is left below the interleaved region; code skips it.
        {0x20000, 0x9000, {.image_base = 0x5c000, .program_base = 0x88000}},
    };
    for (const Case& c : cases) {
        const auto bases = executable_region_bases_for_tile(gemm_like, 5, 0x59000, c.image_size,
                                                            c.program_size, {});
        ASSERT_TRUE(bases) << error_text(bases.error());
        EXPECT_EQ(*bases, c.expected) << c.image_size << " " << c.program_size;
    }
}

TEST(ExecutablePlacement, TheTwoCodeObjectsNeverShareAnElement) {
    // Even two 16-byte objects get separate elements: the program takes 0x58000 and the image
    // 0x5c000.
    const auto bases = executable_region_bases_for_tile({}, 0, 0x58000, 0x10, 0x10, {});
    ASSERT_TRUE(bases);
    EXPECT_EQ(bases->program_base, 0x58000u);
    EXPECT_EQ(bases->image_base, 0x5c000u);
}

TEST(ExecutablePlacement, AnyReservedByteMakesItsWholeElementUnusable) {
    // Only 0x9c000..0xa0000 is free above the plan region, and a 4-byte
    // allocation ends it at 0xa0000.
    const Ranges allocations = {
        {0x58000, 0x88000}, {0x88000, 0x9c000}, {0x9fffc, 0xa0000}, {0xa0000, 0xe8000}};
    // 0x9c000..0x9fffc is free, but the 4-byte allocation shares its element, so no element is
    // wholly free and code placement fails.
    const auto code = executable_region_base_for_tile(allocations, 2, 0x58000, 4, {});
    ASSERT_FALSE(code);
    EXPECT_EQ(error_text(code.error()),
              "no tile 2 tile-memory interval can hold 16384 bytes of executable code");

    const Ranges low_taken = {{0x4c018, 0x50000}};
    // Data is not placed by elements, so with the low bytes taken it fits the free
    // 0x9c000..0x9fffc.
    EXPECT_EQ(data_region_base_for_tile(allocations, 2, 0x58000, 0x100, 4, low_taken), 0x9c000u);
    const Ranges object = {{0x1000, 0x1100}};
    const auto packed =
        pack_data_objects_for_tile(allocations, 2, 0x58000, object, false, low_taken);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->relocations.at(0x1000), 0x9c000u);
}

TEST(ExecutablePlacement, FailureReportsTheSizeInWholeElements) {
    const Ranges full = {{0x58000, 0xe8000}};
    struct Case {
        std::optional<u16> tile;
        u32 size;
        const char* message;
    };
    // Sizes are reported in whole elements: 16385 bytes need 32768. Without a tile the error names
    // the common interval.
    const Case cases[] = {
        {7, 16385, "no tile 7 tile-memory interval can hold 32768 bytes of executable code"},
        {std::nullopt, 1, "no common tile-memory interval can hold 16384 bytes of executable code"},
    };
    for (const Case& c : cases) {
        const auto base = executable_region_base_for_tile(full, c.tile, 0x58000, c.size, {});
        ASSERT_FALSE(base);
        EXPECT_EQ(error_text(base.error()), c.message);
    }
    // 16385 bytes take two elements where there is room.
    const Ranges one_gap = {{0x60000, 0xe8000}};
    // one_gap leaves 0x58000..0x60000, two elements, which holds 16385 bytes. too_small leaves one
    // element.
    EXPECT_EQ(executable_region_base_for_tile(one_gap, 7, 0x58000, 16385, {}), 0x58000u);
    const Ranges too_small = {{0x5c000, 0xe8000}};
    EXPECT_FALSE(executable_region_base_for_tile(too_small, 7, 0x58000, 16385, {}));
}

TEST(ExecutablePlacement, RangesReachingTheTopOfTheAddressSpaceFailWithoutWrapping) {
    const Ranges huge = {{0x58000, 0xFFFF'FFFF}};
    // The free space runs to 0xFFFFFFFF, so searching past it would wrap. Each placement reports
    // an overflow or no room instead.
    const auto base = executable_region_base_for_tile(huge, 1, 0x58000, 0x10, {});
    ASSERT_FALSE(base);
    EXPECT_EQ(error_text(base.error()), "executable region address overflow");

    const auto data =
        data_region_base_for_tile(huge, 1, 0x58000, 0x100, 4, Ranges{{0x4c018, 0x50000}});
    ASSERT_FALSE(data);
    EXPECT_EQ(error_text(data.error()), "data region address overflow");

    const Ranges objects = {{0, 0x100}};
    const auto packed =
        pack_data_objects_for_tile(huge, 1, 0x58000, objects, true, Ranges{{0x4c018, 0x50000}});
    ASSERT_FALSE(packed);
    EXPECT_EQ(error_text(packed.error()),
              "no tile-memory gap can hold a 256-byte static data object on tile 1: 0 free bytes, "
              "0-byte largest gap");

    // 0x58000 + 0xFFFFF000 wraps 32 bits.
    const auto huge_code = executable_region_base_for_tile({}, 1, 0x58000, 0xFFFF'F000, {});
    ASSERT_FALSE(huge_code);
    EXPECT_EQ(error_text(huge_code.error()), "executable region address overflow");
}

TEST(DataRegionPlacement, FirstFitFromTheLowFreeBytes) {
    // The low free bytes start at 0x4c018. An alignment of 0x40 moves the start to 0x4c040.
    EXPECT_EQ(data_region_base_for_tile({}, 0, 0x58000, 0x100, 4, {}), 0x4c018u);
    EXPECT_EQ(data_region_base_for_tile({}, 0, 0x58000, 0x100, 0x40, {}), 0x4c040u);
    // Too large for the low bytes: the first fit after the plan region.
    EXPECT_EQ(data_region_base_for_tile({}, 0, 0x59000, 0x5000, 4, {}), 0x59000u);
    // Data may use the interleaved region.
    const Ranges around = {{0x4c018, 0x50000}, {0x58000, 0x80000}, {0x88000, 0xe8000}};
    // Everything but 0x80000..0x88000 is taken, so data lands in the interleaved region at
    // 0x80000.
    EXPECT_EQ(data_region_base_for_tile(around, 0, 0x58000, 0x100, 4, {}), 0x80000u);
}

TEST(DataRegionPlacement, FailureReportsTheFreeSpaceMet) {
    const Ranges allocations = {{0x80000, 0x84000}, {0xa0000, 0xe8000}};
    // The free space met is the low bytes 0x4c018..0x50000 (16360), 0x59000..0x80000 (159744) and
    // 0x84000..0xa0000 (114688). These total 290792, and the largest gap is 159744.
    const auto base = data_region_base_for_tile(allocations, 7, 0x59000, 0x40000, 4, {});
    ASSERT_FALSE(base);
    EXPECT_EQ(error_text(base.error()),
              "no tile-memory interval can hold 262144 bytes of static data on tile 7: 290792 "
              "free bytes, 159744-byte largest gap");
}

TEST(DataRegionPlacement, RefusesAnEmptyRegionOrAnAlignmentThatIsNoPowerOfTwo) {
    struct Case {
        u32 size;
        u32 alignment;
    };
    // A size of 0, or an alignment of 0 or 3, is refused with one shared message.
    for (const Case c : {Case{0x100, 3}, Case{0x100, 0}, Case{0, 4}}) {
        const auto base = data_region_base_for_tile({}, 0, 0x58000, c.size, c.alignment, {});
        ASSERT_FALSE(base);
        EXPECT_EQ(error_text(base.error()),
                  "data region size must be nonzero and alignment must be a power of two");
    }
}

// Leaves only the two gaps 0x4c018..0x4c060 and 0x58000..0x58200.
const Ranges two_small_gaps = {{0x4c060, 0x50000}, {0x58200, 0xe8000}};

TEST(ObjectPacking, LargestFirstBestFit) {
    const Ranges objects = {{0x1000, 0x1040}, {0x2000, 0x2100}};
    // The 0x100 object fits only the 0x200 gap and goes to 0x58000. The 0x40 object would leave 8
    // bytes in the low gap and 0x100 in the upper one, so it goes low.
    const auto packed = pack_data_objects_for_tile(two_small_gaps, 4, 0x58000, objects, true, {});
    ASSERT_TRUE(packed) << error_text(packed.error());
    EXPECT_EQ(packed->relocations, (std::map<u32, u32>{{0x1000, 0x4c018}, {0x2000, 0x58000}}));
    EXPECT_EQ(packed->ranges, (Ranges{{0x4c018, 0x4c058}, {0x58000, 0x58100}}));
}

TEST(ObjectPacking, EqualLeftoversGoLowAndEqualSizesKeepTheirOrder) {
    // Two gaps of 0x48 bytes.
    const Ranges allocations = {{0x4c060, 0x50000}, {0x58048, 0xe8000}};
    const Ranges objects = {{0x300, 0x340}, {0x100, 0x140}};
    // Both 0x40 objects would leave 8 bytes in either gap. The tie goes to the lower address, and
    // equal sizes are packed in list order, so 0x300 goes first.
    const auto packed = pack_data_objects_for_tile(allocations, 4, 0x58000, objects, true, {});
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->relocations, (std::map<u32, u32>{{0x300, 0x4c018}, {0x100, 0x58000}}));
}

TEST(ObjectPacking, PackedRangesAreMergedAndObjectsStartOnEightBytes) {
    const Ranges objects = {{0x10, 0x1c}, {0x20, 0x28}, {0x30, 0x34}};
    // Sizes 12, 8 and 4 are already largest first. The 12-byte object ends at 0x4c024, so the next
    // object starts at 0x4c028. The 8-byte and 4-byte objects then lie back to back and merge into
    // one range.
    const auto packed = pack_data_objects_for_tile({}, 0, 0x58000, objects, false, {});
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->relocations,
              (std::map<u32, u32>{{0x10, 0x4c018}, {0x20, 0x4c028}, {0x30, 0x4c030}}));
    EXPECT_EQ(packed->ranges, (Ranges{{0x4c018, 0x4c024}, {0x4c028, 0x4c034}}));
}

TEST(ObjectPacking, OnlyDataObjectsMayUseTheInterleavedRegion) {
    const Ranges around = {
        {0x4c018, 0x50000}, {0x58000, 0x80000}, {0x80000, 0x80010}, {0x88000, 0xe8000}};
    const Ranges object = {{0x0, 0x100}};
    // Only 0x80010..0x88000 is free, which lies in the interleaved region. With the flag false
    // those bytes are not even counted as free.
    const auto data = pack_data_objects_for_tile(around, 9, 0x58000, object, true, {});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->relocations.at(0), 0x80010u);

    const auto ordinary = pack_data_objects_for_tile(around, 9, 0x58000, object, false, {});
    ASSERT_FALSE(ordinary);
    EXPECT_EQ(error_text(ordinary.error()),
              "no tile-memory gap can hold a 256-byte static data object on tile 9: 0 free bytes, "
              "0-byte largest gap");
}

TEST(ObjectPacking, FailureCountsTheGapsLeftByTheLargerObjects) {
    // Largest first, the 0x200 object fills the 0x200 gap. The 0x50-byte object (80 bytes) then
    // fails, since only the 0x48-byte (72) low gap is left.
    const Ranges objects = {{0x100, 0x300}, {0x400, 0x450}, {0x500, 0x540}};
    const auto packed = pack_data_objects_for_tile(two_small_gaps, 6, 0x58000, objects, true, {});
    ASSERT_FALSE(packed);
    // The 0x200 object fills the upper gap and the 0x50 object cannot fit in
    // the 0x48 bytes left.
    EXPECT_EQ(error_text(packed.error()),
              "no tile-memory gap can hold a 80-byte static data object on tile 6: 72 free bytes, "
              "72-byte largest gap");
}

TEST(ObjectPacking, AdditionalReservedRangesAreKeptClear) {
    const Ranges first = {{0x4c018, 0x4c100}};
    const Ranges objects = {{0x10, 0x20}};
    // The reserved range covers the start of the low bytes, so the object goes right after it, to
    // 0x4c100.
    const auto packed = pack_data_objects_for_tile({}, 0, 0x58000, objects, true, first);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->relocations.at(0x10), 0x4c100u);
}

TEST(ObjectPacker, PacksTileAfterTileAsAFreshPackerWould) {
    // One packer reused: a packing of three objects, then one of two with a
    // shared start, then a failing one, then one of none. Each packing's
    // results are worked out alone.
    struct Case {
        Ranges allocations;
        Ranges objects;
        bool allow_interleaved;
        Ranges reserved;
        std::vector<ObjectRelocation> relocations;
        // Of objects with one start, the last packed.
        std::map<u32, u32> relocated;
        Ranges ranges;
        std::string error;
    };
    // In the first case the 0x100-byte object takes the upper gap. The 0x40 object leaves 8 low
    // bytes, and the 8-byte object fills 0x4c058..0x4c060. The merged range is 0x4c018..0x4c060.
    // In the second case both objects start at 0x10, so relocated(0x10) keeps the later 0x4c110.
    const Case cases[] = {
        // The 0x100-byte object takes the upper gap, the 0x40-byte one fits
        // the lower best and the 8-byte one fills what it left.
        {two_small_gaps,
         {{0x100, 0x140}, {0x200, 0x300}, {0x300, 0x308}},
         true,
         {},
         {{0x200, 0x58000}, {0x100, 0x4c018}, {0x300, 0x4c058}},
         {{0x100, 0x4c018}, {0x200, 0x58000}, {0x300, 0x4c058}},
         {{0x4c018, 0x4c060}, {0x58000, 0x58100}},
         ""},
        // The low bytes start after the reserved range.
        {{},
         {{0x10, 0x1c}, {0x10, 0x20}},
         false,
         {{0x4c018, 0x4c100}},
         {{0x10, 0x4c100}, {0x10, 0x4c110}},
         {{0x10, 0x4c110}},
         {{0x4c100, 0x4c11c}},
         ""},
        {two_small_gaps,
         {{0x100, 0x300}, {0x400, 0x450}, {0x500, 0x540}},
         true,
         {},
         {},
         {},
         {},
         "no tile-memory gap can hold a 80-byte static data object on tile 6: 72 free bytes, "
         "72-byte largest gap"},
        {gemm_like, {}, true, {}, {}, {}, {}, ""},
    };
    DataObjectPacker packer;
    for (const Case& c : cases) {
        const auto packed =
            packer.pack(c.allocations, 6, 0x58000, c.objects, c.allow_interleaved, c.reserved);
        if (!c.error.empty()) {
            ASSERT_FALSE(packed);
            EXPECT_EQ(error_text(packed.error()), c.error);
            continue;
        }
        ASSERT_TRUE(packed) << error_text(packed.error());
        // relocations() lists every object in packing order, which is largest first. This includes
        // objects that share a start.
        EXPECT_EQ(std::vector(packer.relocations().begin(), packer.relocations().end()),
                  c.relocations);
        EXPECT_EQ(Ranges(packer.ranges().begin(), packer.ranges().end()), c.ranges);
        for (const AddressRange& object : c.objects)
            EXPECT_EQ(packer.relocated(object.start), c.relocated.at(object.start));
        // relocated() looks up an original object start, not a packed address, so 0x4c018 is not
        // found.
        EXPECT_EQ(packer.relocated(0x4c018), std::nullopt);
    }
}

TEST(ObjectPacker, OfObjectsWithOneStartTheLastPackedKeepsIt) {
    // Largest first: the 16-byte object is packed before the 12-byte one.
    const Ranges objects = {{0x10, 0x1c}, {0x10, 0x20}, {0x30, 0x34}};
    DataObjectPacker packer;
    ASSERT_TRUE(packer.pack({}, 0, 0x58000, objects, false, {}));
    EXPECT_EQ(packer.relocations()[0], (ObjectRelocation{0x10, 0x4c018}));
    EXPECT_EQ(packer.relocations()[1], (ObjectRelocation{0x10, 0x4c028}));
    EXPECT_EQ(packer.relocated(0x10), 0x4c028u);
    // The 4-byte object follows 0x4c028 + 12 = 0x4c034, and rounding up to 8 bytes gives 0x4c038.
    EXPECT_EQ(packer.relocated(0x30), 0x4c038u);
    // 0x20 is only an object end, so it has no relocation.
    EXPECT_EQ(packer.relocated(0x20), std::nullopt);
}

class LowRuntimeRange : public ::testing::Test {
  protected:
    static compiler::Allocation allocation(u16 tile, u32 address, u32 size,
                                           compiler::AllocationKind kind) {
        compiler::Allocation a;
        a.tile = tile;
        a.address = address;
        a.size = size;
        a.kind = kind;
        return a;
    }

    // The tile set holds the physical number of logical tile 0, while allocations name logical
    // tiles, so tile 0 blocks and tile 1 does not.
    const u16 tile0_physical = *exchange::Topology::k310().physical(0);
    const std::set<u16> tiles = {tile0_physical};
    compiler::Schedule schedule;
};

TEST_F(LowRuntimeRange, StartsAtTheSearchStart) {
    // An empty schedule returns the first candidate, 0x50180.
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x40, tiles, {}), 0x50180u);
}

TEST_F(LowRuntimeRange, OnlyHomeAllocationsOfTheGivenTilesAreInTheWay) {
    const auto home = compiler::AllocationKind::home();
    const auto staging = compiler::AllocationKind::exchange_staging(1);
    schedule.allocations = {allocation(0, 0x50180, 0x20, home)};
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x40, tiles, {}), 0x501a0u);

    schedule.allocations = {allocation(0, 0x50180, 0x20, staging)};
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x40, tiles, {}), 0x50180u);

    schedule.allocations = {allocation(1, 0x50180, 0x20, home)};
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x40, tiles, {}), 0x50180u);
}

TEST_F(LowRuntimeRange, ReservedRangesAreAvoided) {
    // The reserved range reaches one byte past 0x501c0, so a start at 0x501c0 is refused too and
    // the range goes to 0x501e0.
    const Ranges reserved = {{0x50100, 0x501c1}};
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x40, tiles, reserved), 0x501e0u);
}

TEST_F(LowRuntimeRange, AnyAllocationInTheWayCountsWhateverItsOrderAndNesting) {
    // A long allocation that hides a short one starting inside it, one that
    // only touches the first candidate, and an empty one strictly inside the
    // second candidate.
    const auto home = compiler::AllocationKind::home();
    schedule.allocations = {allocation(0, 0x501b0, 0, home), allocation(0, 0x50190, 0x4, home),
                            allocation(0, 0x50100, 0x80, home),
                            allocation(0, 0x50000, 0x1a0, home)};
    // 0x50000..0x501a0 hides the 0x50190 and 0x50100 allocations. The empty allocation at 0x501b0
    // lies strictly inside 0x501a0..0x501e0, so the result is 0x501c0.
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x40, tiles, {}), 0x501c0u);
    // Without the long allocation, 0x50180..0x50190 only touches its neighbours and fits.
    schedule.allocations.pop_back();
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x10, tiles, {}), 0x50180u);
    // The empty reserved range is ignored here, and 0x50180..0x50200 pushes the range to 0x50200.
    const Ranges reserved = {{0x501c0, 0x501c0}, {0x50180, 0x50200}};
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x10, tiles, reserved), 0x50200u);
}

TEST_F(LowRuntimeRange, FailsWhenNothingFitsBelowTheHostToTileLimit) {
    // 0x50180 + 0x3e80 = 0x54000 exactly, the host-to-tile limit, and one byte more no longer
    // fits.
    EXPECT_EQ(allocate_low_runtime_range(schedule, 0x3e80, tiles, {}), 0x50180u);
    const auto too_big = allocate_low_runtime_range(schedule, 0x3e81, tiles, {});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(error_text(too_big.error()),
              "no exchange-window range is available for host runtime data");

    // 0x50180 + 0xFFFF0000 wraps 32 bits and is reported separately.
    const auto overflow = allocate_low_runtime_range(schedule, 0xFFFF'0000, tiles, {});
    ASSERT_FALSE(overflow);
    EXPECT_EQ(error_text(overflow.error()), "low runtime allocation overflow");
}

TEST_F(LowRuntimeRange, AnAllocationOutsideTheTopologyBlocksEveryCandidate) {
    // The allocation's tile 2000 is outside the topology, and the search fails although tile 0 is
    // free.
    schedule.allocations = {allocation(2000, 0xa0000, 4, compiler::AllocationKind::home())};
    EXPECT_FALSE(allocate_low_runtime_range(schedule, 0x40, tiles, {}));
}

TEST(RegionWriters, PlanRegionWritesStayInsideTheBuffer) {
    std::vector<u8> plan(16, 0);
    const std::vector<u8> word = {1, 2, 3, 4};
    // The plan buffer starts at 0x58000, so 0x58008 writes bytes 8..11.
    ASSERT_TRUE(write_plan_bytes(plan, 0x58008, word));
    EXPECT_EQ(std::vector<u8>(plan.begin() + 8, plan.begin() + 12), word);

    std::vector<u8> before = plan;
    // A write below the start or past the end is refused, and the buffer stays unchanged. 0x5800c
    // fills the last four bytes exactly.
    const auto below = write_plan_bytes(plan, 0x57ffc, word);
    ASSERT_FALSE(below);
    EXPECT_EQ(error_text(below.error()), "static data address precedes its region");
    const auto past = write_plan_bytes(plan, 0x5800e, word);
    ASSERT_FALSE(past);
    EXPECT_EQ(error_text(past.error()), "static plan exceeds reserved plan region");
    EXPECT_EQ(plan, before);

    EXPECT_TRUE(write_plan_bytes(plan, 0x5800c, word));
}

TEST(RegionWriters, SparseWritesNeedOneRegionThatHoldsTheWholeObject) {
    std::vector<SparseRegion> regions = {{0x4c018, std::vector<u8>(0x40)},
                                         {0x4c058, std::vector<u8>(0x40)}};
    const std::vector<u8> object(8, 0xAB);
    // The object must fit inside one region. 0x4c054 + 8 crosses the first region's end at
    // 0x4c058, even though the next region starts there.
    const auto straddling = write_sparse_region_bytes(regions, 0x4c054, object);
    ASSERT_FALSE(straddling);
    EXPECT_EQ(error_text(straddling.error()), "static data object is outside its packed regions");

    // 0x4c090 - 0x4c058 = 0x38, so the write fills the last 8 bytes of the second region.
    ASSERT_TRUE(write_sparse_region_bytes(regions, 0x4c090, object));
    EXPECT_EQ(regions[1].bytes[0x38], 0xAB);
    EXPECT_EQ(regions[1].bytes[0x3f], 0xAB);
    EXPECT_EQ(regions[0].bytes, std::vector<u8>(0x40));

    EXPECT_FALSE(write_sparse_region_bytes(regions, 0x4c000, object));
    // 0x4c000 lies below every region, and 0xFFFFFFFC + 8 wraps 32 bits.
    EXPECT_FALSE(write_sparse_region_bytes(regions, 0xFFFF'FFFC, object));
}

TEST(RegionWriters, SparseWordWritesAreTheirLittleEndianBytes) {
    std::vector<SparseRegion> regions = {{0x4c018, std::vector<u8>(0x40)},
                                         {0x4c058, std::vector<u8>(0x40)}};
    const std::vector<u32> words = {0x4180'0003, 0x43A0'0000};
    // Each word is stored little-endian: 0x41800003 becomes 03 00 80 41.
    ASSERT_TRUE(write_sparse_region_words(regions, 0x4c090, words));
    EXPECT_EQ(std::vector<u8>(regions[1].bytes.begin() + 0x38, regions[1].bytes.end()),
              (std::vector<u8>{0x03, 0x00, 0x80, 0x41, 0x00, 0x00, 0xA0, 0x43}));
    EXPECT_EQ(regions[0].bytes, std::vector<u8>(0x40));

    for (const u32 address : {0x4c054u, 0x4c000u, 0xFFFF'FFFCu}) {
        const auto outside = write_sparse_region_words(regions, address, words);
        ASSERT_FALSE(outside) << address;
        EXPECT_EQ(error_text(outside.error()), "static data object is outside its packed regions");
    }
    // An empty word list at a region start succeeds.
    EXPECT_TRUE(write_sparse_region_words(regions, 0x4c058, {}));
}

TEST(RegionWriters, TheRegionWriterWritesWhereTheSparseWriteDoes) {
    // Sorted and apart (searched by halving), overlapping, and out of order.
    const std::vector<std::vector<SparseRegion>> lists = {
        {{0x4c018, std::vector<u8>(0x40)},
         {0x4c058, std::vector<u8>(0x40)},
         {0x4c100, std::vector<u8>(0x10)}},
        {{0x4c018, std::vector<u8>(0x40)}, {0x4c030, std::vector<u8>(0x40)}},
        {{0x4c100, std::vector<u8>(0x10)}, {0x4c018, std::vector<u8>(0x40)}},
    };
    const std::vector<u32> words = {0x1122'3344, 0x5566'7788};
    for (usize l = 0; l < lists.size(); ++l) {
        for (const u32 address : {0x4c018u, 0x4c050u, 0x4c054u, 0x4c058u, 0x4c090u, 0x4c094u,
                                  0x4c100u, 0x4c108u, 0x4c10cu, 0x4c000u, 0xFFFF'FFFCu}) {
            std::vector<SparseRegion> expected = lists[l];
            std::vector<SparseRegion> written = lists[l];
            const auto plain = write_sparse_region_words(expected, address, words);
            // SparseRegionWriter must match write_sparse_region_words: the same success, the same
            // error and the same bytes, for every list and address.
            const auto indexed = SparseRegionWriter(written).write_words(address, words);
            ASSERT_EQ(indexed.has_value(), plain.has_value()) << l << " " << address;
            if (!plain)
                EXPECT_EQ(indexed.error(), plain.error());
            EXPECT_EQ(written, expected) << l << " " << address;
        }
    }
}

}  // namespace
}  // namespace vuq::runtime
