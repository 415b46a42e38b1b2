/*
 * Runs the end-to-end blocked FP32 GEMM check on a device. run_gemm_program fixes the order. It
 * reads settings and refuses outputs that collide with inputs or each other, then makes a work
 * directory, compiles the static runtime and plans the GEMM. It compiles a kernel sized by the
 * plan's output rows, builds the graph, obtains a loaded, profiled or plain package, optionally
 * saves it, then runs it one or more times with each output inspected. PreparedGemm carries what
 * the run loop needs out of packaging, after which the graph is freed. Every output file goes
 * through write_output_file. The work directory's removal result is returned in the program end,
 * not as an error.
 */
#include "vuq/runtime/program/gemm_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "program/file_error.hpp"
#include "vuq/runtime/host/host_run.hpp"
#include "vuq/runtime/host/run_options.hpp"
#include "vuq/runtime/packaging/packager.hpp"
#include "vuq/runtime/profiling/memory_profile.hpp"
#include "vuq/runtime/profiling/profile_steps.hpp"
#include "vuq/runtime/profiling/profiled_packaging.hpp"
#include "vuq/runtime/program/cycle_figures.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/runtime/program/output_check.hpp"
#include "vuq/runtime/program/work_directory.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/output_file.hpp"
#include "vuq/support/read_all.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/unique_fd.hpp"

#ifndef VUQ_RUNTIME_SOURCE_DIR
#error "VUQ_RUNTIME_SOURCE_DIR must name the runtime library's source directory"
#endif

namespace vuq::runtime {

namespace {

constexpr const char* log_target = "vuq_gemm_e2e";
// Converts profile cycles to time when VUQ_CLOCK_HZ is unset: 1.5 GHz.
constexpr u64 default_clock_hz = 1'500'000'000;

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated.
u128 elapsed_ms(Clock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<u128>(elapsed.count());
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
    // Close-on-exec keeps the descriptor out of any program this process executes.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno is read here, before another call can change it.
    if (!fd)
        return std::unexpected(file_error("open", path, errno));
    return fd;
}

// The whole contents of the file open as `fd`, which `path` names in
// messages, of at most `limit.bytes` bytes.
Result<std::vector<u8>> read_whole(const UniqueFd& fd, const std::filesystem::path& path,
                                   FileLimit limit) {
    auto bytes = read_all(fd.get(), limit.bytes);
    // EFBIG is how read_all reports more than the limit. It gets a message naming the limit and
    // what the file is for; every other error gets the system's text.
    if (!bytes && bytes.error() == EFBIG)
        return std::unexpected(
            RuntimeError::message(fmt::format("read {}: more than the {} bytes allowed for {}",
                                              shown_path(path), limit.bytes, limit.what)));
    if (!bytes)
        return std::unexpected(file_error("read", path, bytes.error()));
    return *std::move(bytes);
}

// Writes `path` as `OutputFile` decides: whole or not at all where it can be
// replaced, else through the descriptor it names, directly, or in place.
// `write` takes over a descriptor of what the bytes go to and fills it from
// its position. Every failure names the destination.
template <typename Write>
Result<void> write_output_file(const std::filesystem::path& path, Write&& write) {
    // OutputFile's failure is an errno value, reported as a create failure.
    auto output = OutputFile::create(path);
    if (!output)
        return std::unexpected(file_error("create", path, output.error()));
    // The duplicate lets `write` own and close its descriptor while `output` keeps its own for the
    // commit. F_DUPFD_CLOEXEC takes the lowest free number and sets close-on-exec.
    UniqueFd writer(::fcntl(output->fd(), F_DUPFD_CLOEXEC, 0));
    if (!writer)
        return std::unexpected(file_error("create", path, errno));
    if (auto written = write(std::move(writer)); !written) {
        // A failure that carries an OS error reads like the other file errors; any other is shown
        // by its own text.
        if (const std::optional<int> error = written.error().os_error())
            return std::unexpected(file_error("write", path, *error));
        return std::unexpected(RuntimeError::message(
            fmt::format("write {}: {}", shown_path(path), written.error().display())));
    }
    // Reached only after `write` succeeded, so a failed write is never committed.
    if (auto committed = output->commit(); !committed)
        return std::unexpected(file_error("write", path, committed.error()));
    return {};
}

Result<std::string> required_text(const char* name) {
    // An unset setting and one that is not valid UTF-8 give the same message.
    std::optional<std::string> value = environment_text(name);
    if (!value)
        return std::unexpected(RuntimeError::message(fmt::format("{} is required", name)));
    return *std::move(value);
}

// A path read by presence may hold any bytes; its log field is text on one
// line.
log::Field path_field(const std::filesystem::path& path) {
    return log::display_path("path", path.native());
}

}  // namespace

std::filesystem::path static_runtime_source() {
    // Sources are found relative to the runtime library's source directory, fixed at build time.
    return std::filesystem::path(VUQ_RUNTIME_SOURCE_DIR) / "../../device/static_runtime.S";
}

std::filesystem::path gemm_kernel_source() {
    return std::filesystem::path(VUQ_RUNTIME_SOURCE_DIR) / "../../device/gemm_f32_64_amp.S";
}

std::vector<std::string> gemm_kernel_flags(u64 inner_block_dimension, u64 small_rows,
                                           u64 large_rows) {
    // Each value becomes a preprocessor definition for the kernel source; small_rows 48, for
    // example, gives -DGEMM_SMALL_ROWS=48.
    return {fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", inner_block_dimension),
            fmt::format("-DGEMM_SMALL_ROWS={}", small_rows),
            fmt::format("-DGEMM_LARGE_ROWS={}", large_rows)};
}

Result<std::vector<u8>> read_whole_file(const std::filesystem::path& path, FileLimit limit) {
    // The descriptor closes when `fd` leaves scope, after the read.
    VUQ_TRY_ASSIGN(const UniqueFd fd, open_for_reading(path));
    return read_whole(fd, path, limit);
}

Result<std::vector<u8>> read_tile_object(const WorkDirectory& work_directory,
                                         const elf::KernelArtifact& artifact) {
    // The object is opened relative to the work directory's descriptor by file name alone, with
    // O_NOFOLLOW, so a symbolic link at that name makes the open fail instead of being followed.
    // Messages still show the artifact's full path.
    const UniqueFd fd(::openat(work_directory.fd(), artifact.object.filename().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(file_error("open", artifact.object, errno));
    return read_whole(fd, artifact.object, tile_object_limit);
}

Result<GemmSettings> read_gemm_settings() {
    GemmSettings settings;
    // When unset, the dimension is 2048 and the inner block is 64.
    VUQ_TRY_ASSIGN(
        settings.dimension,
        environment_setting<u16>("VUQ_GEMM_DIMENSION", 2048, "VUQ_GEMM_DIMENSION must be a u16"));
    VUQ_TRY_ASSIGN(
        settings.inner_block_dimension,
        environment_setting<u16>("VUQ_GEMM_INNER_BLOCK", 64, "VUQ_GEMM_INNER_BLOCK must be a u16"));
    // The SDK root is required and must be valid UTF-8; the default bootloader path lies under it.
    VUQ_TRY_ASSIGN(const std::string sdk_root, required_text("QUIBEL_SDK_ENABLED"));
    settings.sdk_root = sdk_root;
    VUQ_TRY_ASSIGN(const std::string configuration, required_text("VUQ_CONFIG"));
    settings.configuration_path = configuration;
    // The configuration is read whole here, bounded by configuration_image_limit, so a bad file
    // stops the program before any work directory is made.
    VUQ_TRY_ASSIGN(settings.configuration,
                   read_whole_file(settings.configuration_path, configuration_image_limit));
    // VUQ_BOOTLOADER, when set, wins over the path under the SDK root.
    settings.bootloader_path =
        environment_path("VUQ_BOOTLOADER")
            .value_or(settings.sdk_root / "bin/vuq/tile_bootloader_vuq2.elf");
    VUQ_TRY_ASSIGN(settings.bootloader,
                   read_whole_file(settings.bootloader_path, bootloader_limit));
    // VUQ_DEVICE counts only as valid UTF-8; otherwise the driver's default device path is used.
    settings.device_path =
        environment_text("VUQ_DEVICE").value_or(std::string(driver::default_device_path));
    settings.usual_work_directory = usual_work_directory_path();
    return settings;
}

Result<u16> gemm_row_block(u16 dimension, u16 inner_block_dimension) {
    // A set VUQ_GEMM_ROW_BLOCK is taken as given once it parses as a u16; only the chosen path
    // checks feasibility here.
    if (const std::optional<std::string> text = environment_text("VUQ_GEMM_ROW_BLOCK"))
        return parse_setting<u16>(*text, "VUQ_GEMM_ROW_BLOCK must be a u16");
    const std::optional<u16> chosen = compiler::choose_gemm_row_block(
        dimension, inner_block_dimension, dimension, gemm_block_dimension, gemm_tile_count);
    // When choose_gemm_row_block finds no blocking, there is nothing to plan with.
    if (!chosen)
        return std::unexpected(RuntimeError::message("GEMM shape has no feasible row blocking"));
    return *chosen;
}

Result<compiler::BlockedGemmPlan> plan_gemm(u16 dimension, u16 inner_block_dimension,
                                            u16 row_block_dimension) {
    // A square problem: rows, inner dimension and columns are all `dimension`.
    return compiler::plan_blocked_gemm(compiler::BlockedGemmConfig{
        .rows = dimension,
        .inner_dimension = dimension,
        .columns = dimension,
        .block_dimension = gemm_block_dimension,
        .inner_block_dimension = inner_block_dimension,
        .row_block_dimension = row_block_dimension,
        .tile_count = gemm_tile_count,
        .data_base = gemm_data_base,
        .data_limit = gemm_data_limit,
        .data_type = compiler::GemmDataType::f32(),
    });
}

Result<OutputRows> output_rows(std::span<const compiler::BlockPlacement> output) {
    if (output.empty())
        return std::unexpected(RuntimeError::message("GEMM plan has no output blocks"));
    // Only the row counts are read, so it does not matter which of several equal blocks minmax
    // picks.
    const auto [minimum, maximum] = std::ranges::minmax(
        output, {}, [](const compiler::BlockPlacement& placement) { return placement.rows; });
    return OutputRows{.minimum = minimum.rows, .maximum = maximum.rows};
}

namespace {

// One compile into the work directory, only while its name leads to the
// directory made: the tools reach their container by that name, so a name
// that led elsewhere at any point of the compile may have given them another
// directory's files. Checked before, so that nothing is compiled for another
// directory, and after, so that nothing another directory gave is used.
Result<elf::KernelArtifact> compile_into(const elf::Toolchain& toolchain,
                                         const WorkDirectory& work_directory,
                                         const std::filesystem::path& source,
                                         const std::string& name,
                                         const std::vector<std::string>& flags) {
    VUQ_TRY(work_directory.check());
    VUQ_TRY_ASSIGN(
        elf::KernelArtifact artifact,
        toolchain.compile_in(work_directory.fd(), work_directory.path(), source, name, flags));
    VUQ_TRY(work_directory.check());
    return artifact;
}

}  // namespace

Result<elf::KernelArtifact> compile_static_runtime(const elf::Toolchain& toolchain,
                                                   const WorkDirectory& work_directory) {
    // The runtime is compiled without flags.
    return compile_into(toolchain, work_directory, static_runtime_source(), "gemm-runtime", {});
}

Result<elf::KernelArtifact> compile_gemm_kernel(const elf::Toolchain& toolchain,
                                                const WorkDirectory& work_directory,
                                                u16 inner_block_dimension, OutputRows rows) {
    // The kernel needs the plan's output rows, so it is compiled after planning.
    return compile_into(toolchain, work_directory, gemm_kernel_source(), "gemm-f32-64",
                        gemm_kernel_flags(inner_block_dimension, rows.minimum, rows.maximum));
}

Result<void> write_memory_profile(const ExecutableGraph& graph, const std::filesystem::path& path) {
    // The profile comes from the graph alone, before any package exists.
    VUQ_TRY_ASSIGN(const package::MemoryProfile profile, allocator_memory_profile(graph));
    VUQ_TRY(write_output_file(path, [&](UniqueFd file) { return profile.write(std::move(file)); }));
    VUQ_INFO(log_target, "wrote allocator memory profile", path_field(path),
             log::Field("tiles", u64{profile.tiles.size()}));
    return {};
}

Result<GemmPackage> obtain_gemm_package(const ExecutableGraph& graph,
                                        std::span<const std::vector<u8>> objects,
                                        const std::optional<std::filesystem::path>& load_package,
                                        bool profiled) {
    // A loaded package carries no profile layout; run_gemm_program refuses profile output with a
    // package to load before getting here.
    if (load_package) {
        VUQ_TRY_ASSIGN(UniqueFd file, open_for_reading(*load_package));
        auto application = package::Application::read(std::move(file));
        if (!application)
            return std::unexpected(RuntimeError::message(fmt::format(
                "read {}: {}", shown_path(*load_package), application.error().display())));
        return GemmPackage{*std::move(application), std::nullopt};
    }
    if (profiled) {
        // The granularity setting is read only when profiling.
        VUQ_TRY_ASSIGN(const ProfileGranularity granularity,
                       ProfileGranularity::from_environment());
        // packaged.first is the application and packaged.second the layout that later decodes its
        // samples.
        VUQ_TRY_ASSIGN(auto packaged, package_graph_profiled_with(graph, objects, granularity));
        VUQ_INFO(log_target, "enabled cycle profiling",
                 log::display("granularity", std::string(granularity.name())));
        return GemmPackage{std::move(packaged.first), std::move(packaged.second)};
    }
    // Without loading or profiling, the graph is packaged plainly and the package has no layout.
    VUQ_TRY_ASSIGN(package::Application application, package_graph(graph, objects));
    return GemmPackage{std::move(application), std::nullopt};
}

Result<void> save_package(const package::Application& application,
                          const std::filesystem::path& path) {
    // Saved through write_output_file, like every other output.
    return write_output_file(path,
                             [&](UniqueFd file) { return application.write(std::move(file)); });
}

namespace {

// Everything the run loop needs from the stages before it. The host input is
// made from the left and right placements just before the first run: a
// program that stops after packaging never needs it.
struct PreparedGemm {
    GemmSettings settings;
    std::vector<compiler::BlockPlacement> output_placements;
    std::vector<compiler::BlockPlacement> left_placements;
    std::vector<compiler::BlockPlacement> right_placements;
    // Holds a profile layout only when packaged with profiling.
    GemmPackage package;
    // Set from VUQ_PROFILE_OUTPUT; together with a layout, it makes run_all write a cycle profile
    // after the run.
    std::optional<std::filesystem::path> profile_output;
};

// The layout's steps move into the profile: a profiled program runs once.
Result<void> write_cycle_profile(ProfileLayout&& layout, std::span<const u8> host_result,
                                 u16 dimension, const std::filesystem::path& path) {
    // Read after the run, so a bad clock setting fails only a profiled run.
    VUQ_TRY_ASSIGN(const u64 clock_hz, environment_setting<u64>("VUQ_CLOCK_HZ", default_clock_hz,
                                                                "VUQ_CLOCK_HZ must be an integer"));
    VUQ_TRY_ASSIGN(const package::ProfileReport report,
                   std::move(layout).decode(host_result, clock_hz));
    const CycleFigures figures = cycle_figures(report, dimension);
    VUQ_TRY(write_output_file(path, [&](UniqueFd file) { return report.write(std::move(file)); }));
    std::vector<log::Field> fields{path_field(path), log::Field("tiles", u64{report.tiles.size()}),
                                   log::Field("graph_cycles", figures.graph_cycles),
                                   log::Field("graph_ms", figures.graph_ms)};
    // No tflops field is logged when the graph took no time.
    if (figures.tflops)
        fields.emplace_back("tflops", *figures.tflops);
    // The fields are sent only when info logging is enabled for this target.
    if (log::enabled(log::Level::Info, log_target))
        log::dispatch(log::Level::Info, log_target, "wrote cycle profile", std::move(fields));
    return {};
}

Result<void> run_all(PreparedGemm& prepared) {
    const u16 dimension = prepared.settings.dimension;
    VUQ_TRY_ASSIGN(const u64 runs, environment_setting<u64>("VUQ_GEMM_RUNS", 1,
                                                            "VUQ_GEMM_RUNS must be an integer"));
    // Zero runs would check nothing, so they are refused.
    if (runs == 0)
        return std::unexpected(RuntimeError::message("VUQ_GEMM_RUNS must be nonzero"));
    // The first profile write consumes the layout, hence exactly one run.
    if (prepared.profile_output && runs != 1)
        return std::unexpected(
            RuntimeError::message("cycle profiling currently requires exactly one GEMM run"));
    // Both settings are read before the input is built or any run starts, so a bad setting costs
    // no device time.
    VUQ_TRY_ASSIGN(const std::optional<DiagnosticBlock> diagnostic, diagnostic_block(dimension));
    VUQ_TRY_ASSIGN(const HostRunOptions options, HostRunOptions::from_environment());
    // Built once and reused by every run.
    const std::vector<u8> input = gemm_input(prepared.left_placements, prepared.right_placements);

    const std::span<const compiler::BlockPlacement> placements = prepared.output_placements;
    // The inspector captures dimension, placements and diagnostic by reference; all of them
    // outlive the loop.
    const auto inspector = [&](const driver::Device& device,
                               std::span<const u8> host_result) -> Result<void> {
        return inspect_output(device, dimension, host_result, placements, diagnostic);
    };

    const Clock::time_point all_runs_start = Clock::now();
    // Each run repeats the whole host run with the same package, bootloader, configuration and
    // input.
    for (u64 i = 0; i < runs; ++i) {
        const Clock::time_point run_start = Clock::now();
        auto host_result =
            run_host_with_inspector(prepared.package.application, prepared.settings.bootloader,
                                    prepared.settings.configuration, prepared.settings.device_path,
                                    input, options, inspector);
        // The message numbers runs from 1, as in "GEMM run 2/5 failed: …".
        if (!host_result)
            return std::unexpected(RuntimeError::message(fmt::format(
                "GEMM run {}/{} failed: {}", i + 1, runs, host_result.error().display())));
        // Both are needed: a layout exists only after profiled packaging, and the path only when
        // set.
        if (prepared.profile_output && prepared.package.profile_layout)
            VUQ_TRY(write_cycle_profile(std::move(*prepared.package.profile_layout), *host_result,
                                        dimension, *prepared.profile_output));
        VUQ_INFO(log_target, "blocked FP32 GEMM iteration passed",
                 log::Field("dimension", dimension), log::Field("completed", i + 1),
                 log::Field("runs", runs), log::Field("run_ms", elapsed_ms(run_start)),
                 log::Field("output_bytes", u64{host_result->size()}));
    }
    VUQ_INFO(log_target, "all blocked FP32 GEMM iterations passed",
             log::Field("dimension", dimension), log::Field("runs", runs),
             log::Field("elapsed_ms", elapsed_ms(all_runs_start)));
    return {};
}

}  // namespace

Result<GemmProgramEnd> run_gemm_program() {
    PreparedGemm prepared;
    VUQ_TRY_ASSIGN(prepared.settings, read_gemm_settings());
    // Checked before the work directory exists, so a collision leaves nothing behind.
    VUQ_TRY(refuse_one_file_named_twice(prepared.settings));
    const GemmSettings& settings = prepared.settings;
    VUQ_TRY_ASSIGN(WorkDirectory work_directory,
                   WorkDirectory::make(settings.usual_work_directory));
    // Nothing is in it yet: a refused setting leaves nothing to inspect, and
    // the directory goes, or the message says why it is still there.
    if (auto refused = refuse_outputs_in_work_directory(work_directory); !refused) {
        const std::error_code left = work_directory.remove();
        // A clear error code means the directory was removed, so only the refusal is reported.
        if (!left)
            return std::unexpected(std::move(refused).error());
        return std::unexpected(RuntimeError::message(
            fmt::format("{}; work directory {} left in place: {}", refused.error().display(),
                        shown_path(work_directory.path()), driver::system_error_text(left))));
    }
    GemmProgramEnd end;
    // Recorded before any removal, for the caller to show.
    end.shown_work_directory = shown_path(work_directory.path());
    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(settings.sdk_root);
    VUQ_TRY_ASSIGN(const elf::KernelArtifact runtime_artifact,
                   compile_static_runtime(toolchain, work_directory));
    // Timing starts after the runtime compile, so compile_ms covers planning, the kernel compile,
    // the memory profile, reading objects and packaging.
    const Clock::time_point compile_start = Clock::now();

    VUQ_TRY_ASSIGN(const u16 row_block,
                   gemm_row_block(settings.dimension, settings.inner_block_dimension));
    VUQ_TRY_ASSIGN(compiler::BlockedGemmPlan plan,
                   plan_gemm(settings.dimension, settings.inner_block_dimension, row_block));
    // Copied out while `plan` is whole; the left and right placements are also copied before
    // `plan` moves into the graph.
    prepared.output_placements = plan.output;
    VUQ_TRY_ASSIGN(const OutputRows rows, output_rows(prepared.output_placements));
    VUQ_TRY_ASSIGN(
        const elf::KernelArtifact kernel_artifact,
        compile_gemm_kernel(toolchain, work_directory, settings.inner_block_dimension, rows));
    prepared.left_placements = plan.left;
    prepared.right_placements = plan.right;
    // The input's size is logged here, although the input itself is made only in run_all.
    const u64 input_bytes = gemm_input_bytes(prepared.left_placements, prepared.right_placements);
    // Only packaging reads the graph: it is gone before anything runs.
    std::optional<ExecutableGraph> graph = gemm_graph(settings.dimension, std::move(plan));
    // Written from the graph before packaging, while the graph is still held.
    if (const auto path = environment_path("VUQ_MEMORY_PROFILE_OUTPUT"))
        VUQ_TRY(write_memory_profile(*graph, *path));
    VUQ_TRY_ASSIGN(std::vector<u8> runtime_object,
                   read_tile_object(work_directory, runtime_artifact));
    VUQ_TRY_ASSIGN(std::vector<u8> kernel_object,
                   read_tile_object(work_directory, kernel_artifact));
    // The runtime object comes first, then the kernel; packaging receives them in this order.
    const std::vector<std::vector<u8>> objects{std::move(runtime_object), std::move(kernel_object)};

    prepared.profile_output = environment_path("VUQ_PROFILE_OUTPUT");
    const std::optional<std::filesystem::path> load_package =
        environment_path("VUQ_GEMM_LOAD_PACKAGE");
    // A loaded package has no profile layout to decode samples with, so the two settings together
    // are refused.
    if (prepared.profile_output && load_package)
        return std::unexpected(
            RuntimeError::message("a cached package does not carry this run's profile layout"));
    VUQ_TRY_ASSIGN(prepared.package, obtain_gemm_package(*graph, objects, load_package,
                                                         prepared.profile_output.has_value()));
    // Nothing after packaging reads the graph.
    graph.reset();
    // The shard count is the largest block_row plus one, so block rows 0..3 give 4. output_rows
    // has already refused an empty plan, so max has an element.
    const u16 row_shards = static_cast<u16>(
        std::ranges::max(prepared.output_placements, {}, &compiler::BlockPlacement::block_row)
            .block_row +
        1);
    VUQ_INFO(log_target, "packaged blocked FP32 GEMM", log::Field("dimension", settings.dimension),
             log::Field("inner_block_dimension", settings.inner_block_dimension),
             log::Field("row_block_dimension", row_block), log::Field("row_shards", row_shards),
             log::Field("minimum_rows", rows.minimum), log::Field("maximum_rows", rows.maximum),
             log::Field("compile_ms", elapsed_ms(compile_start)),
             log::Field("input_bytes", input_bytes));

    // Saved before the package-only check, so VUQ_GEMM_PACKAGE works both with and without a run.
    if (const auto path = environment_path("VUQ_GEMM_PACKAGE"))
        VUQ_TRY(save_package(prepared.package.application, *path));
    // Being set at all, whatever its value, stops the program after packaging.
    if (environment_path("VUQ_GEMM_PACKAGE_ONLY")) {
        end.kind = GemmProgramEnd::Kind::PackagedOnly;
        // A failed removal is reported in the end value, not as an error.
        end.work_directory_left = work_directory.remove();
        return end;
    }

    VUQ_TRY(run_all(prepared));
    end.work_directory_left = work_directory.remove();
    return end;
}

}  // namespace vuq::runtime
