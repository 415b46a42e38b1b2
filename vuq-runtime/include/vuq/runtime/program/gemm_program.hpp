#pragma once

// The GEMM end-to-end program, stage by stage: settings from the environment,
// device compiles into the work directory, the plan, the graph and its input,
// the package (loaded, profiled or plain), then the checked runs on the card.
// `run_gemm_program` is the whole program; the stages are public so that a
// benchmark can time them one by one.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vuq/compiler/gemm.hpp"
#include "vuq/driver/device.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/package/application.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/runtime/profiling/profile_layout.hpp"
#include "vuq/runtime/program/work_directory.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

inline constexpr u16 gemm_block_dimension = 64;
inline constexpr u16 gemm_tile_count = 1472;
inline constexpr u32 gemm_data_base = 0xA0000;
inline constexpr u32 gemm_data_limit = 0xE8000;

// The device sources, fixed when the program is built.
std::filesystem::path static_runtime_source();
std::filesystem::path gemm_kernel_source();

// The defines the GEMM kernel source needs: its inner block and the smallest
// and largest row counts of its calls.
std::vector<std::string> gemm_kernel_flags(u64 inner_block_dimension, u64 small_rows,
                                           u64 large_rows);

// What the program reads before it compiles anything.
struct GemmSettings {
    u16 dimension = 2048;
    u16 inner_block_dimension = 64;
    std::filesystem::path sdk_root;
    std::filesystem::path configuration_path;
    std::vector<u8> configuration;  // the device configuration image, whole
    std::filesystem::path bootloader_path;
    std::vector<u8> bootloader;  // the tile bootloader file, whole
    std::string device_path;
    std::filesystem::path usual_work_directory;  // see WorkDirectory::make
};

// VUQ_GEMM_DIMENSION, VUQ_GEMM_INNER_BLOCK, QUIBEL_SDK_ENABLED, VUQ_CONFIG,
// VUQ_BOOTLOADER and VUQ_DEVICE, with both files read.
Result<GemmSettings> read_gemm_settings();

// Refuses two settings that name one file (as `cp a a` refuses), before
// anything is compiled: two of the outputs VUQ_GEMM_PACKAGE,
// VUQ_PROFILE_OUTPUT and VUQ_MEMORY_PROFILE_OUTPUT (streams, such as
// /dev/stdout, are never one file), or an output and a file the program
// reads: the package to load (VUQ_GEMM_LOAD_PACKAGE), the configuration
// image, the bootloader or a device source. An output reaches an input by its
// name, a link to it or a descriptor open on it (/dev/stdout, /dev/fd/N);
// standard output, where the log writes, counts as an output while the log
// writes anything. The package saved by name over the one loaded is allowed:
// it is written back unchanged.
Result<void> refuse_one_file_named_twice(const GemmSettings& settings);

// Refuses an output whose directory is `work_directory` or lies in it, before
// anything is compiled there: its removal at the end would take the output
// with it.
Result<void> refuse_outputs_in_work_directory(const WorkDirectory& work_directory);

// The row block: VUQ_GEMM_ROW_BLOCK when set, else the planner's choice.
Result<u16> gemm_row_block(u16 dimension, u16 inner_block_dimension);

Result<compiler::BlockedGemmPlan> plan_gemm(u16 dimension, u16 inner_block_dimension,
                                            u16 row_block_dimension);

// The smallest and largest row count of the output blocks.
struct OutputRows {
    u16 minimum = 0;
    u16 maximum = 0;
};
Result<OutputRows> output_rows(std::span<const compiler::BlockPlacement> output);

// The two device compiles in the run's work directory: the tools by its
// name, the object and metadata through the directory held. Each fails
// unless the name leads to the directory made both before and after it.
Result<elf::KernelArtifact> compile_static_runtime(const elf::Toolchain& toolchain,
                                                   const WorkDirectory& work_directory);
Result<elf::KernelArtifact> compile_gemm_kernel(const elf::Toolchain& toolchain,
                                                const WorkDirectory& work_directory,
                                                u16 inner_block_dimension, OutputRows rows);

// The most the program reads of a file it reads whole: a generous limit of
// its own, far above any real file, so that an endless or huge file fails at
// once instead of filling memory.
struct FileLimit {
    u64 bytes;
    const char* what;  // in the message: "more than the {bytes} bytes allowed for {what}"
};
// One limit for all three: a configuration image may repeat its records any
// number of times, and the bootloader and the tile objects are ELF files whose
// symbols and debug sections are not bounded by tile memory. The object check
// holds tile objects to the same limit.
inline constexpr u64 whole_file_limit_bytes = elf::max_object_file_bytes;
inline constexpr FileLimit configuration_image_limit{whole_file_limit_bytes,
                                                     "a configuration image"};
inline constexpr FileLimit bootloader_limit{whole_file_limit_bytes, "a tile bootloader"};
inline constexpr FileLimit tile_object_limit{whole_file_limit_bytes, "a tile object"};

// The whole contents of a file of at most `limit.bytes` bytes.
Result<std::vector<u8>> read_whole_file(const std::filesystem::path& path, FileLimit limit);

// The object a compile left in the work directory, read there by its name,
// never through a symbolic link.
Result<std::vector<u8>> read_tile_object(const WorkDirectory& work_directory,
                                         const elf::KernelArtifact& artifact);

// The allocator memory profile of `graph` written to `path`; logged.
Result<void> write_memory_profile(const ExecutableGraph& graph, const std::filesystem::path& path);

struct GemmPackage {
    package::Application application;
    std::optional<ProfileLayout> profile_layout;  // on the profiled road only
};

// The package from exactly one road: read from `load_package`, else packaged
// with cycle profiling when `profiled`, else packaged plainly.
Result<GemmPackage> obtain_gemm_package(const ExecutableGraph& graph,
                                        std::span<const std::vector<u8>> objects,
                                        const std::optional<std::filesystem::path>& load_package,
                                        bool profiled);

Result<void> save_package(const package::Application& application,
                          const std::filesystem::path& path);

// The program's exit status after any failure.
inline constexpr int gemm_failure_status = 101;

// How the program ended when it did not fail.
struct GemmProgramEnd {
    enum class Kind {
        PackagedOnly,  // stopped after packaging (VUQ_GEMM_PACKAGE_ONLY)
        Passed,        // every run passed
    };
    Kind kind = Kind::Passed;
    // Why the work directory is still there when it could not be removed, and
    // the directory as a message shows it, made before the result was known:
    // saying so needs no memory that could have run out.
    std::error_code work_directory_left;
    std::string shown_work_directory;
};

// The program after its log set-up. Removes the work directory it made on
// both good endings; a failure leaves it for inspection. Nothing after the
// result is known can turn it into a failure.
Result<GemmProgramEnd> run_gemm_program();

}  // namespace vuq::runtime
