/*
 * Links the project's device objects, built by the packaging fixture for an empty schedule, into
 * one image with elf::link. Each image takes the static start symbol as its entry and retains a
 * chosen set of runtime routines. The tests then check properties of the result: the byte length
 * does not change with the image base, every named patch point is a 32-bit setzi word inside the
 * image, and sample patch points exist only when the sample routines are retained.
 */
#include "vuq/runtime/packaging/static_runtime_interface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packaging_fixture.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/runtime/codegen/static_runtime_symbols.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

// These are the runtime routines that every image retains. The sample tests use this list alone to
// get an image without sample routines.
const std::vector<std::string> always_linked = {
    std::string(worker_barrier_symbol), std::string(complete_symbol), std::string(host_run_symbol),
    std::string(repeat_call_symbol)};

// Adds the exchange/compute run, both sample-cycle routines and two kernels, so that the sample
// patch points are linked too.
std::vector<std::string> every_routine() {
    std::vector<std::string> routines = always_linked;
    routines.emplace_back(exchange_compute_run_symbol);
    routines.emplace_back(sample_cycle_symbol);
    routines.emplace_back(sample_cycle_next_symbol);
    routines.push_back(kernel_symbol("gemm_f32_accumulate_large_rows"));
    routines.push_back(kernel_symbol("copy_u64"));
    return routines;
}

elf::LinkedImage link_fixture(u32 base, std::vector<std::string> retained) {
    // The objects are built once and reused by every link in this file, because only the base and
    // the retained symbols change between links.
    static const std::vector<std::vector<u8>> objects =
        packaging_test::project_device_objects(compiler::Schedule{});
    auto image =
        elf::link(objects, elf::LinkOptions{.image_base = base,
                                            .entry_symbol = std::string(static_start_symbol),
                                            .retained_symbols = std::move(retained),
                                            .externals = {}});
    EXPECT_TRUE(image.has_value()) << image.error().display();
    // On failure the test is already marked failed, and an empty image is returned so that later
    // checks fail instead of reading a missing value.
    return image ? *image : elf::LinkedImage{};
}

TEST(StaticRuntimeInterface, TheImageLengthDoesNotDependOnItsBase) {
    const elf::LinkedImage first = link_fixture(entry_code_address, every_routine());
    ASSERT_FALSE(first.bytes.empty());
    EXPECT_EQ(first.entry, first.symbols.at(std::string(static_start_symbol)));
    // Relinking at three other bases must give the same byte count as at entry_code_address.
    for (const u32 base : {0x5c000u, 0x88000u, 0xe4000u}) {
        const elf::LinkedImage moved = link_fixture(base, every_routine());
        EXPECT_EQ(moved.bytes.size(), first.bytes.size()) << base;
    }
}

TEST(StaticRuntimeInterface, EveryPatchPointIsASetziWordInsideTheImage) {
    const elf::LinkedImage image = link_fixture(0x5c000, every_routine());
    std::vector<std::string_view> patch_points(always_patched_symbols.begin(),
                                               always_patched_symbols.end());
    patch_points.insert(patch_points.end(), sample_patched_symbols.begin(),
                        sample_patched_symbols.end());
    for (const std::string_view name : patch_points) {
        SCOPED_TRACE(name);
        const auto found = image.symbols.find(std::string(name));
        ASSERT_NE(found, image.symbols.end());
        ASSERT_GE(found->second, image.base);
        // The symbol is checked not to precede the base, and offset + 4 must fit the bytes, so the
        // 32-bit load stays in bounds.
        const u64 offset = found->second - image.base;
        ASSERT_LE(offset + 4, image.bytes.size());
        // Only the top byte is compared. It must equal 0x19, the top byte of the setzi words that
        // the support-image tests build and patch.
        EXPECT_EQ(load_le32(image.bytes, offset) & 0xFF00'0000u, 0x1900'0000u);
    }
}

TEST(StaticRuntimeInterface, AnImageWithoutTheSampleRoutinesHasNoSamplePatchPoints) {
    // Only always_linked is retained: all always-patched symbols must be present and no
    // sample-patched symbol may be.
    const elf::LinkedImage image = link_fixture(0x5c000, always_linked);
    for (const std::string_view name : always_patched_symbols)
        EXPECT_TRUE(image.symbols.contains(std::string(name))) << name;
    for (const std::string_view name : sample_patched_symbols)
        EXPECT_FALSE(image.symbols.contains(std::string(name))) << name;
}

}  // namespace
}  // namespace vuq::runtime
