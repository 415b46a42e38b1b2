/*
 * Writes assembly source into a fresh temporary directory, compiles it with the SDK toolchain
 * rooted at VUQ_TEST_SDK_ROOT, and reads the produced object back as bytes. The static runtime
 * object is assembled once and cached for the whole test program, while kernel objects are
 * generated from operation names on each call. TempDir owns the scratch directory and deletes it
 * when it goes out of scope, so every output must be read before `assemble` returns.
 */
#include "static_runtime_interface_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vuq/elf/toolchain.hpp"

namespace vuq::runtime::test_fixtures {

namespace fs = std::filesystem;

// Register use follows the calls the generated code makes: m10 links samples
// and kernels, m9 the host and run routines, m7 the barrier.
const std::string_view static_runtime_source = R"(
.func vuq_stack_static_start
.global vuq_stack_static_worker_sync_context_base
vuq_stack_static_worker_sync_context_base:
    setzi m4, 0
.global vuq_stack_static_worker_base
vuq_stack_static_worker_base:
    setzi m5, 0
.global vuq_stack_static_prng_seed_base
vuq_stack_static_prng_seed_base:
    setzi m6, 0
.global vuq_stack_static_program_address
vuq_stack_static_program_address:
    setzi m0, 0
    br m0

.func vuq_stack_static_worker_barrier
    br m7

.func vuq_stack_static_complete
.global vuq_stack_static_completion_address
vuq_stack_static_completion_address:
    setzi m2, 0
    setzi m3, 1
    setzi m4, 0
    st32 m3, m2, m4, 0
stopped:
    setzi m0, stopped
    br m0

.func vuq_stack_static_host_run
    br m9

.func vuq_stack_static_repeat_call
    br m9

.func vuq_stack_static_exchange_compute_run
    br m9

.func vuq_stack_static_sample_cycle
.global vuq_stack_static_sample_worker_base
vuq_stack_static_sample_worker_base:
    setzi m3, 0
    br m10

.func vuq_stack_static_sample_cycle_next
.global vuq_stack_static_sample_next_worker_base
vuq_stack_static_sample_next_worker_base:
    setzi m3, 0
    br m10
)";

namespace {

// A fresh directory, removed with its owner.
class TempDir {
  public:
    TempDir() {
        // The process id keeps concurrent test processes apart, and the counter keeps successive
        // directories within one process apart.
        static int counter = 0;
        path_ = fs::temp_directory_path() / ("vuq-runtime-fixture-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter++));
        // Clears anything left behind by an earlier process that happened to have the same pid.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

std::vector<u8> assemble(std::string_view source) {
    TempDir work;
    {
        // The inner scope closes the stream, so the source is flushed to disk before the compiler
        // reads it.
        std::ofstream out(work.path() / "source.S", std::ios::binary);
        out << source;
    }
    const elf::Toolchain sdk = elf::Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    const auto artifact = sdk.compile(work.path() / "source.S", work.path(), "fixture", {});
    // A refused source marks the test as failed without aborting it, and the caller receives an
    // empty vector.
    EXPECT_TRUE(artifact.has_value()) << artifact.error().display();
    if (!artifact)
        return {};
    // The object sits in the temporary directory, so it has to be read here, before `work` is
    // destroyed.
    std::ifstream in(artifact->object, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::vector<u8>& static_runtime_object() {
    // Initialised once. A failed assembly therefore caches an empty vector for every later caller.
    static const std::vector<u8> object = assemble(static_runtime_source);
    return object;
}

std::vector<u8> kernel_object(std::span<const std::string> operations) {
    std::string source;
    for (const std::string& operation : operations)
        source += ".func vuq_stack_" + operation + "\n    br m10\n";
    return assemble(source);
}

}  // namespace vuq::runtime::test_fixtures
