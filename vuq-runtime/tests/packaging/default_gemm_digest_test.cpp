// The package of the program's default GEMM (2048 square, inner block 64, row
// block 45, over all 1472 tiles), made from the fixed stand-in device objects
// of device_sources.hpp, pinned by its build digest and by the SHA-256 of its
// file. Any change to what packaging produces for a whole card shows up here;
// a change to those device sources or to the stand-in assembler's encoding
// moves both digests as well.
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "packaging_fixture.hpp"
#include "vuq/runtime/packaging/packager.hpp"

namespace vuq::runtime {
namespace {

using packaging_test::device_objects;

// The SHA-256 of the bytes of `file`, read from its start.
std::string file_digest(int file) {
    struct stat status {};
    EXPECT_EQ(::fstat(file, &status), 0);
    std::vector<u8> bytes(static_cast<usize>(status.st_size));
    EXPECT_EQ(::pread(file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    package::Digest digest{};
    ::SHA256(bytes.data(), bytes.size(), digest.data());
    return package::hex_digest(digest);
}

TEST(DefaultGemmPackage, BuildAndFileDigestsArePinned) {
    auto graph =
        packaging_test::gemm_graph({2048, 2048, 2048, 64, 64, 45, exchange::k310_tile_count,
                                    0xA0000, 0xE8000, compiler::GemmDataType::f32()});
    ASSERT_TRUE(graph) << graph.error().display();
    const auto objects = device_objects(graph->schedule);
    const auto app = package_graph(*graph, objects);
    ASSERT_TRUE(app) << app.error().display();

    EXPECT_EQ(app->tiles.size(), exchange::k310_tile_count);
    EXPECT_EQ(package::hex_digest(app->build_digest()),
              "5620b7f52d243090d788e417e311da3c140f54323be755014812fd628ec7b16f");

    UniqueFd file(::memfd_create("vuq-default-gemm-package", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_TRUE(app->write(UniqueFd(::dup(file.get()))));
    EXPECT_EQ(file_digest(file.get()),
              "87d1c2e5070da7cd9b96be26e9505d9f911ae55b0f16fcc5865938bdb44d67a1");
}

}  // namespace
}  // namespace vuq::runtime
