// The project's device sources (device/) as the program compiles them: both
// pass the SDK's compile and the kernel-object check under their kernel names,
// the GEMM kernel refuses defines it cannot encode, and its shape words follow
// the defines. The packaging tests package GEMMs with the same objects.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packaging_fixture.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/runtime/codegen/static_runtime_symbols.hpp"
#include "vuq/runtime/packaging/static_runtime_interface.hpp"
#include "vuq/runtime/program/gemm_program.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

using packaging_test::work_directory;

// What `qubc` writes on standard error for the kernel source with `flags`;
// empty when it succeeds.
std::string qubc_errors(const std::vector<std::string>& flags) {
    // Each flag is wrapped in single quotes as a separate shell word, and "2>&1" sends qubc's
    // diagnostics through the pipe together with its standard output.
    std::string command = fmt::format("'{}/bin/qubc' --target vuq21", VUQ_TEST_SDK_ROOT);
    for (const std::string& flag : flags)
        command += " '" + flag + "'";
    command += fmt::format(" '{}' -o '{}' 2>&1", gemm_kernel_source().string(),
                           (work_directory() / "refused.gp").string());
    // The object that qubc writes with -o goes into this directory, so the directory has to exist
    // before the command runs.
    std::filesystem::create_directories(work_directory());
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // fgets reads up to 255 bytes at a time, so long lines arrive in pieces that are simply
    // appended.
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    // A status of -1 stands for a failed popen.
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    // A failing exit must come with text and a success with none, so an empty return string
    // reliably means the compile succeeded.
    EXPECT_EQ(status != 0, !output.empty()) << output;
    return output;
}

TEST(DeviceSources, CompileAndPassTheKernelObjectCheckUnderTheProgramsNames) {
    // The relative parts are joined to the runtime library's source
    // directory as they stand.
    EXPECT_TRUE(static_runtime_source().string().ends_with("/src/../../device/static_runtime.S"))
        << static_runtime_source();
    EXPECT_TRUE(gemm_kernel_source().string().ends_with("/src/../../device/gemm_f32_64_amp.S"))
        << gemm_kernel_source();
    const auto toolchain = elf::Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    const auto runtime =
        toolchain.compile(static_runtime_source(), work_directory(), "gemm-runtime", {});
    ASSERT_TRUE(runtime) << runtime.error().display();
    const auto runtime_summary = runtime->inspect();
    ASSERT_TRUE(runtime_summary) << runtime_summary.error().display();
    std::vector<std::string> wanted{
        std::string(static_start_symbol),         std::string(worker_barrier_symbol),
        std::string(repeat_call_symbol),          std::string(host_run_symbol),
        std::string(exchange_compute_run_symbol), std::string(sample_cycle_symbol),
        std::string(sample_cycle_next_symbol),    std::string(complete_symbol)};
    // The symbols patched always, and those patched only for sampling, must also be defined by the
    // runtime object.
    wanted.insert(wanted.end(), always_patched_symbols.begin(), always_patched_symbols.end());
    wanted.insert(wanted.end(), sample_patched_symbols.begin(), sample_patched_symbols.end());
    // binary_search relies on defined_symbols being sorted; the exact kernel list below is in that
    // same sorted order.
    for (const std::string& name : wanted)
        EXPECT_TRUE(std::ranges::binary_search(runtime_summary->defined_symbols, name)) << name;
    // The runtime object refers to no symbol outside itself.
    EXPECT_TRUE(runtime_summary->undefined_symbols.empty());

    // The arguments are the inner block, the small row count and the large row count, in the order
    // ShapeCase uses.
    const auto kernels = toolchain.compile(gemm_kernel_source(), work_directory(), "gemm-f32-64",
                                           gemm_kernel_flags(64, 44, 45));
    ASSERT_TRUE(kernels) << kernels.error().display();
    const auto kernel_summary = kernels->inspect();
    ASSERT_TRUE(kernel_summary) << kernel_summary.error().display();
    EXPECT_EQ(
        kernel_summary->defined_symbols,
        (std::vector<std::string>{
            kernel_symbol("copy_u64"), kernel_symbol("gemm_f32_accumulate_large_rows"),
            kernel_symbol("gemm_f32_accumulate_small_rows"),
            kernel_symbol("gemm_f32_init_large_rows"), kernel_symbol("gemm_f32_init_small_rows")}));
}

TEST(DeviceSources, TheKernelNeedsDefinesItCanEncode) {
    // Drops every flag whose text contains the define's name, which leaves the kernel source
    // without that define.
    const auto missing = [](std::string_view name) {
        std::vector<std::string> flags = gemm_kernel_flags(64, 44, 45);
        std::erase_if(flags, [&](const std::string& flag) { return flag.contains(name); });
        return flags;
    };
    // Only the inner-block case also checks that the diagnostic comes from an #error line.
    EXPECT_TRUE(qubc_errors(missing("GEMM_INNER_BLOCK_DIMENSION"))
                    .contains("#error GEMM_INNER_BLOCK_DIMENSION is required"));
    EXPECT_TRUE(qubc_errors(missing("GEMM_SMALL_ROWS")).contains("GEMM_SMALL_ROWS is required"));
    EXPECT_TRUE(qubc_errors(missing("GEMM_LARGE_ROWS")).contains("GEMM_LARGE_ROWS is required"));
    // The shape register holds rows in 8 bits and the inner block in units of 8.
    for (const auto& flags : {gemm_kernel_flags(60, 44, 45), gemm_kernel_flags(0, 44, 45),
                              gemm_kernel_flags(2048, 44, 45), gemm_kernel_flags(64, 0, 1),
                              gemm_kernel_flags(64, 255, 256)}) {
        // The expected failures include 60, which is not a multiple of 8, and 2048, because 2048 /
        // 8 = 256 does not fit in 8 bits; the last set fails because 256 rows do not fit in 8 bits
        // either.
        EXPECT_FALSE(qubc_errors(flags).empty()) << flags[0] << " " << flags[1] << " " << flags[2];
    }
    // The largest values that fit are accepted: 2040 / 8 = 255 for the inner block, and 255 rows.
    EXPECT_EQ(qubc_errors(gemm_kernel_flags(2040, 255, 255)), "");
}

// small_shape and large_shape are the expected low bits of the first word of the small-row and
// large-row kernels.
struct ShapeCase {
    u32 inner;
    u32 small;
    u32 large;
    u32 small_shape;
    u32 large_shape;
};

class KernelShape : public testing::TestWithParam<ShapeCase> {};

// Each GEMM kernel loads its shape (rows, inner / 8 and 64 / 16 columns) into
// m5 with its first word.
TEST_P(KernelShape, FollowsTheDefines) {
    const ShapeCase& c = GetParam();
    const std::vector<std::vector<u8>> objects{
        packaging_test::assemble("shape-runtime",
                                 packaging_test::read_text(static_runtime_source())),
        packaging_test::assemble("shape-kernels", packaging_test::read_text(gemm_kernel_source()),
                                 gemm_kernel_flags(c.inner, c.small, c.large))};
    const std::vector<std::string> kernels{kernel_symbol("gemm_f32_init_small_rows"),
                                           kernel_symbol("gemm_f32_init_large_rows"),
                                           kernel_symbol("gemm_f32_accumulate_small_rows"),
                                           kernel_symbol("gemm_f32_accumulate_large_rows")};
    // The runtime and the kernels are linked at 0x60000 from the static start symbol, with the
    // four kernels kept.
    const auto image = elf::link(objects, {0x60000, std::string(static_start_symbol), kernels, {}});
    ASSERT_TRUE(image) << image.error().display();
    // A symbol's address minus the image base gives its offset into the linked bytes.
    const auto first_word = [&](const std::string& name) {
        return load_le32(image->bytes, image->symbols.at(name) - image->base);
    };
    const u32 setzi_m5 = 0x1950'0000;
    // The init and accumulate kernels for the same row count share one shape, so only the opcode
    // bits are fixed and the shape is OR'd in.
    EXPECT_EQ(first_word(kernels[0]), setzi_m5 | c.small_shape);
    EXPECT_EQ(first_word(kernels[1]), setzi_m5 | c.large_shape);
    EXPECT_EQ(first_word(kernels[2]), setzi_m5 | c.small_shape);
    EXPECT_EQ(first_word(kernels[3]), setzi_m5 | c.large_shape);
}

// In the first case, 64 / 16 = 4 columns sit above bit 16, 64 / 8 = 8 sits in bits 8 to 15, and 44
// rows = 0x2C sits in bits 0 to 7, giving 0x4'082C. Equal row counts give equal words, and 2040
// with 255 reaches 0xFF in both fields.
INSTANTIATE_TEST_SUITE_P(DeviceSources, KernelShape,
                         testing::Values(ShapeCase{64, 44, 45, 0x4'082C, 0x4'082D},
                                         ShapeCase{64, 24, 24, 0x4'0818, 0x4'0818},
                                         ShapeCase{8, 12, 13, 0x4'010C, 0x4'010D},
                                         ShapeCase{2040, 254, 255, 0x4'FFFE, 0x4'FFFF}));

}  // namespace
}  // namespace vuq::runtime
