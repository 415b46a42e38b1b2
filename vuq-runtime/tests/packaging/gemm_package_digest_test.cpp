// The GEMM program's packages at dimension 64 and 256, plain and cycle
// profiled, pinned by their build digests and, when profiled, by a digest of
// the profile layout (every tile's profile steps with their metadata and where
// its samples come back). The graph and the device objects are made as
// vuq-gemm-e2e makes them: the row block it chooses by itself, its device
// sources compiled by the SDK stand-in with its kernel defines. So a plain or
// profiled digest here is the one the program logs when it writes that
// package. The build digest takes every blob by the SHA-256 of its bytes
// before compression (checked here against the bytes), so a change of the
// compression library does not move it.
#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "packaging_fixture.hpp"
#include "vuq/runtime/packaging/packager.hpp"
#include "vuq/runtime/profiling/profiled_packaging.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/runtime/program/gemm_program.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

// Little-endian integers and length-prefixed texts, one after another.
class LayoutBytes {
  public:
    void number(u64 value) {
        for (int shift = 0; shift < 64; shift += 8)
            bytes_.push_back(static_cast<u8>(value >> shift));
    }
    void text(std::string_view value) {
        number(value.size());
        bytes_.insert(bytes_.end(), value.begin(), value.end());
    }
    std::string digest() const {
        package::Digest digest{};
        ::SHA256(bytes_.data(), bytes_.size(), digest.data());
        return package::hex_digest(digest);
    }

  private:
    std::vector<u8> bytes_;
};

// The SHA-256 of every field of `layout`, in declaration order.
std::string layout_digest(const ProfileLayout& layout) {
    LayoutBytes bytes;
    bytes.number(layout.output_offset);
    bytes.number(layout.tiles.size());
    for (const ProfileTileLayout& tile : layout.tiles) {
        bytes.number(tile.physical_tile);
        bytes.number(tile.file_offset);
        bytes.number(tile.steps.size());
        for (const package::ProfileStep& step : tile.steps) {
            bytes.number(step.local_index);
            bytes.number(step.phase);
            bytes.number(step.epoch);
            bytes.text(step.operation);
            bytes.number(static_cast<u64>(step.kind));
            bytes.text(step.kernel);
            bytes.number(step.metadata.size());
            for (const package::ProfileMetadata& entry : step.metadata) {
                bytes.text(entry.name);
                bytes.text(entry.value);
            }
        }
        bytes.number(tile.boundary_samples ? 1 : 0);
    }
    return bytes.digest();
}

// Whether every blob's recorded digest is the SHA-256 of its bytes, which
// the build digest takes on trust.
bool blob_digests_match(const package::Application& app) {
    return std::ranges::all_of(app.blobs, [](const package::Blob& blob) {
        package::Digest digest{};
        ::SHA256(blob.bytes.data(), blob.bytes.size(), digest.data());
        return digest == blob.digest;
    });
}

struct Packaged {
    package::Application application;
    std::optional<ProfileLayout> layout;
};

// The program's package of a square GEMM with inner block 64: planned with
// the program's row block, its two device objects compiled into a work
// directory of their own, packaged plainly or with `granularity`.
Result<Packaged> gemm_package(u16 dimension, std::optional<ProfileGranularity> granularity) {
    constexpr u16 inner_block = 64;
    const std::optional<u16> row_block = compiler::choose_gemm_row_block(
        dimension, inner_block, dimension, gemm_block_dimension, gemm_tile_count);
    if (!row_block)
        return std::unexpected(RuntimeError::message("no row block"));
    VUQ_TRY_ASSIGN(compiler::BlockedGemmPlan plan, plan_gemm(dimension, inner_block, *row_block));
    VUQ_TRY_ASSIGN(const OutputRows rows, output_rows(plan.output));

    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    VUQ_TRY_ASSIGN(WorkDirectory directory, WorkDirectory::make(packaging_test::work_directory() /
                                                                fmt::format("gemm-{}", dimension)));
    VUQ_TRY_ASSIGN(const elf::KernelArtifact runtime, compile_static_runtime(toolchain, directory));
    VUQ_TRY_ASSIGN(const elf::KernelArtifact kernel,
                   compile_gemm_kernel(toolchain, directory, inner_block, rows));
    std::vector<std::vector<u8>> objects(2);
    VUQ_TRY_ASSIGN(objects[0], read_tile_object(directory, runtime));
    VUQ_TRY_ASSIGN(objects[1], read_tile_object(directory, kernel));
    directory.remove();

    const ExecutableGraph graph = gemm_graph(dimension, std::move(plan));
    if (!granularity) {
        VUQ_TRY_ASSIGN(package::Application application, package_graph(graph, objects));
        return Packaged{std::move(application), std::nullopt};
    }
    VUQ_TRY_ASSIGN(auto profiled, package_graph_profiled_with(graph, objects, *granularity));
    return Packaged{std::move(profiled.first), std::move(profiled.second)};
}

struct DigestCase {
    u16 dimension;
    std::optional<ProfileGranularity> granularity;  // none: plain packaging
    std::string_view build_digest;
    std::string_view layout_digest;  // empty for plain packaging
};

std::string case_name(const DigestCase& c) {
    return fmt::format("Dimension{}{}", c.dimension,
                       c.granularity ? c.granularity->name() : std::string_view("Plain"));
}

void PrintTo(const DigestCase& c, std::ostream* out) {
    *out << case_name(c);
}

class GemmPackageDigest : public testing::TestWithParam<DigestCase> {};

TEST_P(GemmPackageDigest, IsPinned) {
    const DigestCase& c = GetParam();
    const Result<Packaged> packaged = gemm_package(c.dimension, c.granularity);
    ASSERT_TRUE(packaged) << packaged.error().display();
    EXPECT_TRUE(blob_digests_match(packaged->application));
    EXPECT_EQ(package::hex_digest(packaged->application.build_digest()), c.build_digest);
    EXPECT_EQ(packaged->layout ? layout_digest(*packaged->layout) : "", c.layout_digest);
}

// Recorded from today's packager; only when a change of the package is
// intended, copy the new digests from this test's failure messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, GemmPackageDigest,
    testing::Values(DigestCase{64, std::nullopt,
                               "d9b3a557b9d5813f69df7e48cb77927d9637aa933a11449359bbdb4dd86a1008",
                               ""},
                    DigestCase{64, ProfileGranularity::Graph,
                               "e3824a741ca718ca73a76cfda1186afd72012071461ba7e1ba47528b4ced07b5",
                               "dccb61dc7efd47cd9098e00cee7e90d95ddc3fde326aa0e460122f0e48391f66"},
                    DigestCase{64, ProfileGranularity::Phase,
                               "0d00d8ee49fdbcf821c700ca7aaff6da46813407ba0834bf85dc295dce064d93",
                               "0db2fefd0dc04061664401444c30ef0794eac2b6eaa9a79f322214027a31d511"},
                    DigestCase{64, ProfileGranularity::Step,
                               "0d00d8ee49fdbcf821c700ca7aaff6da46813407ba0834bf85dc295dce064d93",
                               "269e64e8ec59b5968fc1648f13336188f17a3c3cb5c436930d9cb16090c2fd6c"},
                    DigestCase{256, std::nullopt,
                               "3d688cd5e269dec2c95e5439c44e6c545cbf6630b07f9a02af84805b26a96aba",
                               ""},
                    DigestCase{256, ProfileGranularity::Phase,
                               "b6e3d60e389f8c5f24c03096f5c709673ae58517e93af7df12ecab6812a00b0c",
                               "1894d0b131d1a4ee97b75a2a3447f3e2a091755c7584bd3303f14651ddf420f8"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return case_name(info.param); });

}  // namespace
}  // namespace vuq::runtime
