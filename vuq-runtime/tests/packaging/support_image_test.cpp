/*
 * Tests for the support-image step: patch_setzi_immediate rewrites the 20-bit immediate of a
 * little-endian 32-bit word in place. tile_retained_symbols and runtime_symbols choose the
 * routines an image must retain. tile_entry_code builds a two-word entry stub. patch_support_image
 * copies a linked image and writes tile-specific values into the setzi word at each named patch
 * point. The patch tests use a synthetic image with one setzi word per patch point, so every
 * expected word can be read off directly.
 */
#include "vuq/runtime/packaging/support_image.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tile_programs.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

using static_codegen::test_programs::compute_step;
using static_codegen::test_programs::exchange_step;
using static_codegen::test_programs::program;

std::string error_text(const RuntimeError& error) {
    return error.display();
}

// This is one row of the parameterised patch test: a buffer of size bytes filled with 0xEE,
// patched at offset with value, and whether the patch must succeed.
struct PatchCase {
    const char* name;
    usize size;
    u64 offset;
    u32 value;
    bool ok;
};

class PatchSetziTest : public testing::TestWithParam<PatchCase> {};

TEST_P(PatchSetziTest, AcceptsOnlyImmediatesAndWordsThatFit) {
    const PatchCase& c = GetParam();
    std::vector<u8> code(c.size, 0xEE);
    const std::vector<u8> before = code;
    const auto result = patch_setzi_immediate(code, c.offset, c.value);
    if (c.ok) {
        ASSERT_TRUE(result) << error_text(result.error());
        // The low 20 bits become the value and the top 12 bits stay. For the largest case,
        // 0xEEEEEEEE & 0xFFF00000 = 0xEEE00000, and OR-ing in 0xFFFFF gives 0xEEEFFFFF.
        EXPECT_EQ(load_le32(code, c.offset), (0xEEEE'EEEEu & 0xFFF0'0000u) | c.value);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), "setzi patch is outside its encoding range");
        // A refused patch leaves the buffer byte for byte as it was.
        EXPECT_EQ(code, before);
    }
}

// The value must be below 0x100000, and offset + 4 must not pass the buffer end. Offset 5 in 8
// bytes and offset 8 both fail, and an offset 1 below the u64 maximum must fail rather than wrap
// into range.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchSetziTest,
    testing::Values(PatchCase{"LargestImmediate", 8, 4, 0xF'FFFF, true},
                    PatchCase{"ImmediateTooWide", 8, 4, 0x10'0000, false},
                    PatchCase{"Zero", 4, 0, 0, true}, PatchCase{"WordEndsPastCode", 8, 5, 1, false},
                    PatchCase{"OffsetPastCode", 8, 8, 1, false},
                    PatchCase{"OffsetWraps", 8, std::numeric_limits<u64>::max() - 1, 1, false}),
    [](const auto& info) { return info.param.name; });

TEST(PatchSetziTest, KeepsOpcodeAndRegister) {
    std::vector<u8> code(4);
    store_le32(code, 0, 0x193A'BCDE);
    ASSERT_TRUE(patch_setzi_immediate(code, 0, 0x1'2345));
    // 0x193ABCDE patched with 0x12345 gives 0x19312345: bits 20..31 (0x193) are kept and the low
    // 20 bits are replaced.
    EXPECT_EQ(load_le32(code, 0), 0x1931'2345u);
}

TEST(RetainedSymbolsTest, KernelOrderAndRepetitionGiveTheSameList) {
    const auto first = program({compute_step(1, "mm", 0xa0000, {0xa1000, 0xa2000}),
                                compute_step(2, "add", 0xa0000, {0xa1000, 0xa2000}),
                                compute_step(3, "mm", 0xa0000, {0xa1000, 0xa2000})});
    const auto second = program({compute_step(1, "add", 0xa0000, {0xa1000, 0xa2000}),
                                 compute_step(2, "mm", 0xa0000, {0xa1000, 0xa2000})});
    // Each kernel appears once however often or in whatever order it is used. The kernels are
    // merged with the four always-retained routines, and the list is sorted by name.
    const std::vector<std::string> expected{
        "vuq_stack_add",
        "vuq_stack_mm",
        "vuq_stack_static_complete",
        "vuq_stack_static_host_run",
        "vuq_stack_static_repeat_call",
        "vuq_stack_static_worker_barrier",
    };
    EXPECT_EQ(tile_retained_symbols(first, false, false), expected);
    EXPECT_EQ(tile_retained_symbols(second, false, false), expected);
}

TEST(RetainedSymbolsTest, CompactRunsAndProfilingAddTheirRoutines) {
    const auto exchange_only = program({exchange_step(0, true)});
    // With both flags set, an exchange-only program also retains the exchange/compute run and both
    // sample-cycle routines, still sorted by name.
    EXPECT_EQ(tile_retained_symbols(exchange_only, true, true),
              (std::vector<std::string>{
                  "vuq_stack_static_complete",
                  "vuq_stack_static_exchange_compute_run",
                  "vuq_stack_static_host_run",
                  "vuq_stack_static_repeat_call",
                  "vuq_stack_static_sample_cycle",
                  "vuq_stack_static_sample_cycle_next",
                  "vuq_stack_static_worker_barrier",
              }));
    // runtime_symbols(false) keeps its fixed, unsorted order of the four always-linked routines.
    EXPECT_EQ(runtime_symbols(false), (std::vector<std::string>{
                                          "vuq_stack_static_worker_barrier",
                                          "vuq_stack_static_complete",
                                          "vuq_stack_static_host_run",
                                          "vuq_stack_static_repeat_call",
                                      }));
}

TEST(EntryCodeTest, JumpsThroughM0ToTheImageEntry) {
    const auto code = tile_entry_code(0x6'0124);
    ASSERT_TRUE(code);
    // The first word is a setzi word carrying the entry 0x60124 as its immediate, and the second
    // is a fixed word.
    EXPECT_EQ(load_le32(*code, 0), 0x1906'0124u);
    EXPECT_EQ(load_le32(*code, 4), 0x4300'0000u);
}

TEST(EntryCodeTest, RefusesAnEntryBeyondTheImmediate) {
    // 0x100000 needs 21 bits, one more than the immediate holds.
    const auto code = tile_entry_code(0x10'0000);
    ASSERT_FALSE(code);
    EXPECT_EQ(error_text(code.error()), "exchange schedule is not encodable: setzi operand");
}

// An image at 0x60000 with one setzi word per patch point, in this order.
elf::LinkedImage patchable_image(bool with_sample_points) {
    // The names are listed in patch order. Word i is 0x19000000 | i << 20 with a zero immediate,
    // so bits 20..23 tell the words apart before and after patching. Without sample points only
    // the first five names are kept.
    std::vector<std::string> names{"vuq_stack_static_program_address",
                                   "vuq_stack_static_worker_sync_context_base",
                                   "vuq_stack_static_worker_base",
                                   "vuq_stack_static_prng_seed_base",
                                   "vuq_stack_static_completion_address",
                                   "vuq_stack_static_sample_worker_base",
                                   "vuq_stack_static_sample_next_worker_base"};
    if (!with_sample_points)
        names.resize(5);
    elf::LinkedImage image;
    image.base = 0x60000;
    image.entry = 0x60000;
    for (usize i = 0; i < names.size(); ++i) {
        append_le32(image.bytes, 0x1900'0000 | static_cast<u32>(i) << 20);
        image.symbols[names[i]] = image.base + 4 * static_cast<u32>(i);
    }
    return image;
}

SupportImagePatch tile_patch(bool profiled) {
    // These inputs are fixed so that the expected words can be compared exactly.
    return {.program_base = 0x64000,
            .logical_tile = 9,
            .physical_tile = 0x41,
            .worker_sync_address = 0x4c400,
            .completion_address = 0x4cc00,
            .profiled = profiled};
}

TEST(PatchSupportImageTest, SetsEveryPatchPointOfAProfiledImage) {
    const elf::LinkedImage image = patchable_image(true);
    const auto patched = patch_support_image(image, tile_patch(true));
    ASSERT_TRUE(patched) << error_text(patched.error());
    // program_base 0x64000 and completion_address 0x4cc00 appear unchanged in words 0 and 4. The
    // other immediates are derived by patch_support_image from the tile and sync inputs. Each word
    // keeps its bits 20..23 index.
    const std::vector<u32> expected{0x1906'4000, 0x1910'0048, 0x1924'c4e0, 0x1930'0210,
                                    0x1944'cc00, 0x1954'c4e0, 0x1964'c4e0};
    ASSERT_EQ(patched->size(), expected.size() * 4);
    for (usize i = 0; i < expected.size(); ++i)
        EXPECT_EQ(load_le32(*patched, 4 * i), expected[i]) << i;
    // The result is a separate byte vector, and the linked image passed in still compares equal to
    // a fresh one.
    EXPECT_EQ(image, patchable_image(true)) << "the linked image is not changed";
}

TEST(PatchSupportImageTest, LeavesSamplePointsAloneWithoutProfiling) {
    const auto without_points = patch_support_image(patchable_image(false), tile_patch(false));
    ASSERT_TRUE(without_points) << error_text(without_points.error());

    const auto with_points = patch_support_image(patchable_image(true), tile_patch(false));
    ASSERT_TRUE(with_points);
    // Without profiling, words 5 and 6 keep their zero immediates even when the sample symbols
    // exist.
    EXPECT_EQ(load_le32(*with_points, 20), 0x1950'0000u);
    EXPECT_EQ(load_le32(*with_points, 24), 0x1960'0000u);
}

TEST(PatchSupportImageTest, NamesTheMissingOrMisplacedSymbol) {
    // A profiled patch needs the sample symbols, so an image lacking them is refused with the
    // first missing name.
    const auto missing = patch_support_image(patchable_image(false), tile_patch(true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()),
              "static runtime has no vuq_stack_static_sample_worker_base symbol");

    elf::LinkedImage below = patchable_image(false);
    // A patch point below the image base 0x60000 is refused, with the symbol named in the error.
    below.symbols["vuq_stack_static_worker_base"] = 0x5fffc;
    const auto precedes = patch_support_image(below, tile_patch(false));
    ASSERT_FALSE(precedes);
    EXPECT_EQ(error_text(precedes.error()),
              "vuq_stack_static_worker_base precedes the linked image");
}

TEST(PatchSupportImageTest, RefusesAValueBeyondTheImmediate) {
    SupportImagePatch patch = tile_patch(false);
    // 0x100000 does not fit the 20-bit immediate, so the whole patch fails.
    patch.completion_address = 0x10'0000;
    const auto patched = patch_support_image(patchable_image(false), patch);
    ASSERT_FALSE(patched);
    EXPECT_EQ(error_text(patched.error()), "setzi patch is outside its encoding range");
}

}  // namespace
}  // namespace vuq::runtime
