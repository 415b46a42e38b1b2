// The program from end to end on the simulated card: small GEMMs checked
// element by element, a package saved and loaded back, a profiled run whose
// files read back, and the failure reports of runs that go wrong on the card.
// Each test starts the program as its own process with a controlled
// environment and JSON log lines, and looks at its status, events and
// standard error. The card loads every tile even for a tiny GEMM, so the
// runs are few and small.

#include <linux/fs.h>

#include <map>

#include "file_attributes.hpp"
#include "gemm_program_fixture.hpp"

namespace vuq {
namespace {

using namespace e2e;

struct Size {
    u16 dimension;
    std::optional<std::string> inner_block;
    std::optional<std::string> row_block;
    // What the package event reports.
    u16 inner_block_dimension;
    u16 row_shards;
    u16 minimum_rows;
    u16 maximum_rows;
};

void PrintTo(const Size& size, std::ostream* out) {
    *out << "dimension " << size.dimension;
}

class GemmSizes : public GemmProgram, public testing::WithParamInterface<Size> {};

TEST_P(GemmSizes, RunAndCheckEveryOutputElement) {
    const Size size = GetParam();
    const ProgramRun run = this->run({{"VUQ_GEMM_DIMENSION", std::to_string(size.dimension)},
                                      {"VUQ_GEMM_INNER_BLOCK", size.inner_block},
                                      {"VUQ_GEMM_ROW_BLOCK", size.row_block}});
    expect_passed(run, 1);
    const auto packaged = run.with_message("packaged blocked FP32 GEMM");
    ASSERT_EQ(packaged.size(), 1u);
    const json& fields = packaged[0]["fields"];
    EXPECT_EQ(fields["dimension"], size.dimension);
    EXPECT_EQ(fields["inner_block_dimension"], size.inner_block_dimension);
    EXPECT_EQ(fields["row_shards"], size.row_shards);
    EXPECT_EQ(fields["minimum_rows"], size.minimum_rows);
    EXPECT_EQ(fields["maximum_rows"], size.maximum_rows);
    EXPECT_EQ(fields["input_bytes"], 2u * size.dimension * size.dimension * 4);
    const auto iteration = run.with_message("blocked FP32 GEMM iteration passed");
    ASSERT_EQ(iteration.size(), 1u);
    EXPECT_GE(iteration[0]["fields"]["output_bytes"].get<u64>(),
              u64{size.dimension} * size.dimension * 4);
    EXPECT_TRUE(work_directories().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, GemmSizes,
                         testing::Values(
                             // The planner's row block: 64 rows in five uneven shards of 12 and 13.
                             Size{64, std::nullopt, std::nullopt, 64, 5, 12, 13},
                             // Two inner blocks per 64 columns, three uneven shards of 42 and 43.
                             Size{128, "32", "48", 32, 3, 42, 43},
                             // Three even shards of three column blocks each.
                             Size{192, std::nullopt, "64", 64, 3, 64, 64},
                             // The default GEMM: 46 shards of 44 and 45 rows over every tile,
                             // every exchange epoch with all 1472 tiles taking part; a strict
                             // card stops the run on any flagged exchange or host check.
                             Size{2048, std::nullopt, std::nullopt, 64, 46, 44, 45}),
                         [](const testing::TestParamInfo<Size>& info) {
                             return fmt::format("dimension{}", info.param.dimension);
                         });

TEST_F(GemmProgram, PackageSavedThenLoadedBackRunsTwiceWithTheBlockReadBack) {
    const fs::path saved = directory_ / "gemm.vuqpkg";
    // Stopping after packaging never reads the run count.
    const ProgramRun packaged = run({{"VUQ_GEMM_PACKAGE", saved.string()},
                                     {"VUQ_GEMM_PACKAGE_ONLY", ""},
                                     {"VUQ_GEMM_RUNS", "not a number"}});
    EXPECT_EQ(packaged.status, 0) << packaged.err;
    EXPECT_EQ(packaged.with_message("packaged blocked FP32 GEMM").size(), 1u);
    EXPECT_TRUE(packaged.with_message("blocked FP32 GEMM iteration passed").empty());
    ASSERT_TRUE(fs::is_regular_file(saved));
    EXPECT_TRUE(work_directories().empty());

    const fs::path copy = directory_ / "copy.vuqpkg";
    const ProgramRun loaded = run({{"VUQ_GEMM_LOAD_PACKAGE", saved.string()},
                                   {"VUQ_GEMM_PACKAGE", copy.string()},
                                   {"VUQ_GEMM_RUNS", "+2"},
                                   {"VUQ_GEMM_SRAM_CHECK_BLOCK", "0,0"}});
    expect_passed(loaded, 2);
    // The loaded package is written back out unchanged.
    EXPECT_EQ(read_text(copy), read_text(saved));
    const auto compared = loaded.with_message("compared GEMM output block in SRAM with D2H");
    ASSERT_EQ(compared.size(), 2u);
    for (const json& event : compared) {
        EXPECT_EQ(event["fields"]["block_row"], 0);
        EXPECT_EQ(event["fields"]["block_column"], 0);
        EXPECT_EQ(event["fields"]["transport_differences"], 0);
        EXPECT_EQ(event["fields"]["sram_expected_differences"], 0);
    }
}

// A shell that takes the program's usual work directory and then becomes the
// program, whose process id, and so usual name, is the shell's: the
// directory is made as an earlier run with that id would have kept it, with
// other bytes where the tools write. Its path goes to the file `record`.
std::vector<std::string> taking_the_usual_name(const fs::path& record) {
    return {"/bin/sh", "-c",
            fmt::format(
                "taken=\"$TMPDIR/vuq-stack-gemm-$$\" && mkdir -m 700 \"$taken\" \"$taken/sub\" && "
                "printf notes >\"$taken/notes.txt\" && printf k >\"$taken/sub/k\" && "
                "printf 'other bytes' >\"$taken/gemm-runtime.o\" && printf %s \"$taken\" >'{}' && "
                "exec \"$0\"",
                record.string())};
}

// A good ending whose work directory cannot be removed keeps its status and
// says what it left, on its one line: the directory it made, beside a taken
// usual name too. An append-only directory takes new entries but gives none
// up, so there the work directory stays (empty).
TEST_F(GemmProgram, AWorkDirectoryThatCannotBeRemovedIsNamedAndTheStatusKept) {
    const fs::path temporary = directory_ / "append-only";
    fs::create_directory(temporary);
    const struct {
        Settings settings;
        const char* last_event;
        bool name_taken;
    } endings[] = {
        {{{"VUQ_GEMM_PACKAGE_ONLY", ""}}, "packaged blocked FP32 GEMM", false},
        {{}, "all blocked FP32 GEMM iterations passed", false},
        {{}, "all blocked FP32 GEMM iterations passed", true},
    };
    const fs::path record = directory_ / "taken";
    for (const auto& [settings, last_event, name_taken] : endings) {
        SCOPED_TRACE(fmt::format("{}{}", last_event, name_taken ? ", usual name taken" : ""));
        testing_support::DirectoryFlag held(temporary, FS_APPEND_FL);
        if (!held.held())
            GTEST_SKIP() << "no permission or file system for directory flags here";
        Settings with_temporary = settings;
        with_temporary["TMPDIR"] = temporary.string();
        const ProgramRun ended =
            run(with_temporary, {.started_by = name_taken ? taking_the_usual_name(record)
                                                          : std::vector<std::string>()});
        held.release();
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.with_message(last_event).size(), 1u);
        const fs::path taken = name_taken ? fs::path(read_text(record)) : fs::path();
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(temporary)) {
            if (entry.path() != taken)
                left.push_back(entry.path());
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(fs::is_empty(left[0]));
        EXPECT_EQ(ended.err, fmt::format("vuq-gemm-e2e: work directory {} left in place: "
                                         "Operation not permitted (os error 1)\n",
                                         left[0].string()));
        fs::remove_all(left[0]);
        if (name_taken)
            fs::remove_all(taken);
    }
}

// The words of a written profile file, for reading it with its schema.
std::vector<capnp::word> file_words(const fs::path& path) {
    const std::string bytes = read_text(path);
    std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(capnp::word));
    EXPECT_EQ(words.size() * sizeof(capnp::word), bytes.size());
    return words;
}

TEST_F(GemmProgram, ProfiledRunWritesProfilesThatReadBack) {
    const fs::path cycles = directory_ / "cycles.profile";
    const fs::path memory = directory_ / "memory.profile";
    // A clock of 0 makes the time infinite: the JSON line carries null.
    const ProgramRun run = this->run({{"VUQ_PROFILE_OUTPUT", cycles.string()},
                                      {"VUQ_MEMORY_PROFILE_OUTPUT", memory.string()},
                                      {"VUQ_CLOCK_HZ", "0"}});
    expect_passed(run, 1);

    const auto enabled = run.with_message("enabled cycle profiling");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0]["fields"]["granularity"], "Phase");
    const auto wrote = run.with_message("wrote cycle profile");
    ASSERT_EQ(wrote.size(), 1u);
    const json& fields = wrote[0]["fields"];
    EXPECT_EQ(fields["path"], cycles.string());
    EXPECT_GT(fields["graph_cycles"].get<u64>(), 0u);
    EXPECT_TRUE(fields["graph_ms"].is_null());
    EXPECT_EQ(fields["tflops"], 0.0);

    const auto cycle_words = file_words(cycles);
    capnp::FlatArrayMessageReader cycle_reader(
        kj::arrayPtr(cycle_words.data(), cycle_words.size()));
    const auto profile = cycle_reader.getRoot<vuq::package::wire::Profile>();
    EXPECT_EQ(profile.getSchemaVersion(), 3u);
    EXPECT_EQ(profile.getClockHz(), 0u);
    EXPECT_EQ(profile.getTiles().size(), fields["tiles"].get<u64>());
    u64 samples = 0;
    for (const auto tile : profile.getTiles())
        samples += tile.getSamples().size();
    EXPECT_GT(samples, 0u);

    const auto memory_events = run.with_message("wrote allocator memory profile");
    ASSERT_EQ(memory_events.size(), 1u);
    const auto memory_words = file_words(memory);
    capnp::FlatArrayMessageReader memory_reader(
        kj::arrayPtr(memory_words.data(), memory_words.size()));
    const auto allocations = memory_reader.getRoot<vuq::package::wire::MemoryProfile>();
    EXPECT_EQ(allocations.getTiles().size(), memory_events[0]["fields"]["tiles"].get<u64>());
}

// Where the output block (0, 0) of the 64 x 64 GEMM lies on the card.
struct BlockHome {
    u32 physical_tile;
    u32 address;
};

BlockHome first_output_block() {
    const auto plan = vuq::compiler::plan_blocked_gemm(vuq::compiler::BlockedGemmConfig{
        .rows = 64,
        .inner_dimension = 64,
        .columns = 64,
        .block_dimension = 64,
        .inner_block_dimension = 64,
        .row_block_dimension = *vuq::compiler::choose_gemm_row_block(64, 64, 64, 64, 1472),
        .tile_count = 1472,
        .data_base = 0xA0000,
        .data_limit = 0xE8000,
        .data_type = vuq::compiler::GemmDataType::f32(),
    });
    EXPECT_TRUE(plan.has_value());
    const auto& block = plan->output.at(0);
    return {*vuq::exchange::Topology::k310().physical(block.tile), block.address};
}

struct FailureCase {
    const char* name;
    // The device name's options after "sim:vuq0?", with {tile} and {address}
    // standing for the home of output block (0, 0).
    const char* options;
    std::optional<std::string> check_block;
    std::vector<std::string> messages;  // parts of standard error, in order
};

void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << failure.options;
}

class GemmFailures : public GemmProgram, public testing::WithParamInterface<FailureCase> {};

TEST_P(GemmFailures, StopWithTheRunReportAndStatus101) {
    const FailureCase& failure = GetParam();
    const BlockHome home = first_output_block();
    const std::string options =
        fmt::format(fmt::runtime(failure.options), fmt::arg("tile", home.physical_tile),
                    fmt::arg("address", fmt::format("{:#x}", home.address)));
    const ProgramRun run = this->run({{"VUQ_DEVICE", "sim:vuq0?" + options},
                                      {"VUQ_GEMM_SRAM_CHECK_BLOCK", failure.check_block}});
    EXPECT_EQ(run.status, 101) << run.out;
    EXPECT_THAT(run.err, HasSubstr("GEMM run 1/1 failed: "));
    std::string::size_type at = 0;
    for (const std::string& message : failure.messages) {
        const auto found = run.err.find(message, at);
        ASSERT_NE(found, std::string::npos) << "missing '" << message << "' in " << run.err;
        at = found + message.size();
    }
    EXPECT_TRUE(run.with_message("blocked FP32 GEMM iteration passed").empty());
    // The work directory stays for inspection, with the compile outputs.
    const auto left = work_directories();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::exists(left[0] / "gemm-f32-64.o"));
}

INSTANTIATE_TEST_SUITE_P(
    CardFaults, GemmFailures,
    testing::Values(
        // A worker faults in the middle of the call: the tile never reaches
        // the next barrier, and the summary names the exception.
        FailureCase{"worker_exception",
                    "fault=worker-exception:{tile}:1:8:3",
                    std::nullopt,
                    {"GEMM run 1/1 failed: generated host call graph: device timeout: ",
                     "; supervisor states: ", "TEXCPT_INVALID_ADDR", "; device outputs: "}},
        // One word of tile 0's first exchange plan row (right after its sync
        // word) is corrupted after loading: the card flags the exchange it
        // breaks and stops that tile's supervisor, which the summary shows
        // as the one tile in state 2.
        FailureCase{"exchange_check_flagged",
                    "fault=sram-flip:0:0x58004:0x1:0",
                    std::nullopt,
                    {"GEMM run 1/1 failed: generated host call graph: device timeout: ",
                     "; supervisor states: ", " 2=1 [0], ", "; device outputs: "}},
        // Every acknowledgement is consumed but the completion tile never stops.
        FailureCase{"never_completes",
                    "fault=no-trap&fault=gs2-auto",
                    std::nullopt,
                    {"GEMM run 1/1 failed: host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); "
                     "supervisor states: ",
                     "; device outputs: "}},
        // One output word is corrupted on its way to the host: SRAM is right.
        FailureCase{"wrong_output_word",
                    "fault=d2h-flip:{tile}:{address}:0x1",
                    std::nullopt,
                    {"GEMM run 1/1 failed: GEMM mismatch at [0, 0]: D2H=0x",
                     "; block SRAM-vs-D2H differences=1, SRAM-vs-expected differences=0\n"}},
        // The SRAM read-back of a good run disagrees with what reached the host.
        FailureCase{"sram_read_back_differs",
                    "fault=tdi-data-flip:{tile}:{address}:0x1",
                    "0,0",
                    {"GEMM run 1/1 failed: D2H differs from SRAM in 1 words of block (0, 0); "
                     "first difference Some((0, "}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(GemmProgram, AFailureInALaterRunStopsWithItsRunNumber) {
    // The fault only hits the card's second open, that is the second run.
    const BlockHome home = first_output_block();
    const ProgramRun run =
        this->run({{"VUQ_DEVICE", fmt::format("sim:vuq0?fault=d2h-flip:{}:{:#x}:0x1@2",
                                              home.physical_tile, home.address)},
                   {"VUQ_GEMM_RUNS", "3"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_THAT(run.err, HasSubstr("GEMM run 2/3 failed: GEMM mismatch at [0, 0]: "));
    const auto iterations = run.with_message("blocked FP32 GEMM iteration passed");
    ASSERT_EQ(iterations.size(), 1u);
    EXPECT_EQ(iterations[0]["fields"]["completed"], 1);
    EXPECT_EQ(iterations[0]["fields"]["runs"], 3);
    EXPECT_TRUE(run.with_message("all blocked FP32 GEMM iterations passed").empty());
}

// The program's usual work directory, taken before it starts: kept by an
// earlier failure of a run with the same process id, or in use by a run in
// another PID namespace over the same TMPDIR.
class TakenUsualName : public GemmProgram {
  protected:
    struct Ran {
        ProgramRun run;
        std::vector<fs::path> beside;  // the work directories beside the taken one
    };

    // Runs the program so, and checks that the taken directory is exactly as
    // the shell made it.
    Ran run_with_the_usual_name_taken(const Settings& settings) {
        const fs::path record = directory_ / "taken";
        Ran ran{run(settings, {.started_by = taking_the_usual_name(record)}), {}};
        const fs::path taken = read_text(record);
        const std::map<fs::path, std::string> as_made = {{"gemm-runtime.o", "other bytes"},
                                                         {"notes.txt", "notes"},
                                                         {"sub", "a directory"},
                                                         {"sub/k", "k"}};
        // What the directory holds now; a compile output, if any, by its size.
        std::map<fs::path, std::string> now;
        std::error_code missing;
        for (const auto& entry : fs::recursive_directory_iterator(taken, missing)) {
            const std::string bytes =
                entry.is_directory() ? "a directory" : read_text(entry.path());
            now[entry.path().lexically_relative(taken)] =
                bytes.size() <= 16 ? bytes : fmt::format("{} bytes", bytes.size());
        }
        EXPECT_EQ(now, as_made);
        for (const fs::path& left : work_directories()) {
            if (left != taken)
                ran.beside.push_back(left);
        }
        // Every work directory of the run, as its log names it, is beside
        // the taken one: "{taken}-XXXXXX".
        const std::string beside_name = taken.filename().string() + "-";
        for (const json& event : ran.run.with_message("kernel artifact created")) {
            const fs::path used =
                fs::path(event["fields"]["object"].get<std::string>()).parent_path();
            EXPECT_EQ(used.parent_path(), taken.parent_path());
            EXPECT_TRUE(used.filename().string().starts_with(beside_name)) << used;
            EXPECT_EQ(used.filename().string().size(), beside_name.size() + 6) << used;
        }
        EXPECT_EQ(ran.run.with_message("kernel artifact created").size(), 2u);
        return ran;
    }
};

TEST_F(TakenUsualName, IsLeftAsItWasByARunThatPassesBesideIt) {
    const fs::path reference = directory_ / "reference.vuqpkg";
    expect_passed(run({{"VUQ_GEMM_PACKAGE", reference.string()}}), 1);
    const fs::path saved = directory_ / "saved.vuqpkg";
    const Ran ran = run_with_the_usual_name_taken({{"VUQ_GEMM_PACKAGE", saved.string()}});
    expect_passed(ran.run, 1);
    // Built from the objects of its own compiles, as any run's.
    EXPECT_TRUE(read_text(saved) == read_text(reference));
    EXPECT_THAT(ran.beside, testing::IsEmpty());
}

TEST_F(TakenUsualName, IsLeftAsItWasByARunThatFailsAndKeepsOnlyItsOwn) {
    const BlockHome home = first_output_block();
    const Ran ran = run_with_the_usual_name_taken(
        {{"VUQ_DEVICE",
          fmt::format("sim:vuq0?fault=d2h-flip:{}:{:#x}:0x1", home.physical_tile, home.address)}});
    EXPECT_EQ(ran.run.status, 101);
    EXPECT_THAT(ran.run.err, HasSubstr("GEMM run 1/1 failed: GEMM mismatch at [0, 0]: "));
    ASSERT_EQ(ran.beside.size(), 1u);
    EXPECT_TRUE(fs::exists(ran.beside[0] / "gemm-f32-64.o"));
    EXPECT_NE(read_text(ran.beside[0] / "gemm-runtime.o"), "other bytes");
}

// A refused run and what its shell recorded.
struct RefusedRun {
    ProgramRun run;
    std::string output;  // the setting's value
    std::string work;    // the work directory
};

// An output in the run's own work directory would be removed with it: where
// the name is known beforehand, such an output is refused before anything is
// compiled, whatever way its path leads there, and the directory made is
// removed.
class OutputInWorkDirectory : public GemmProgram {
  protected:
    // A run whose output `setting` is set by a shell to `path` under
    // `temporary`, its TMPDIR, where the shell may `prepare` a link first; the
    // shell becomes the program, so its process id, and with it the work
    // directory's usual name, is the program's.
    RefusedRun run_refused(const char* setting, const char* prepare, const char* path,
                           const fs::path& temporary) {
        const fs::path record = directory_ / "record";
        const std::vector<std::string> started_by = {
            "/bin/sh", "-c",
            fmt::format("{0} && export {1}=\"$TMPDIR/{2}\" && "
                        "printf '%s\\n%s' \"${1}\" \"$TMPDIR/vuq-stack-gemm-$$\" >'{3}' && "
                        "exec \"$0\"",
                        prepare, setting, path, record.string())};
        RefusedRun refused{run({{"VUQ_GEMM_PACKAGE_ONLY", ""}, {"TMPDIR", temporary.string()}},
                               {.started_by = started_by}),
                           "", ""};
        const std::string recorded = read_text(record);
        refused.output = recorded.substr(0, recorded.find('\n'));
        refused.work = recorded.substr(recorded.find('\n') + 1);
        EXPECT_EQ(refused.run.status, 101);
        EXPECT_TRUE(refused.run.with_message("compiling kernel").empty());
        return refused;
    }

    static std::string refusal(const char* setting, const RefusedRun& refused) {
        return fmt::format(
            "vuq-gemm-e2e: {} ({}) lies in the work directory {}, which is "
            "removed at the end of the run",
            setting, refused.output, refused.work);
    }
};

TEST_F(OutputInWorkDirectory, IsRefusedBeforeItCompiles) {
    const struct {
        const char* setting;
        const char* prepare;  // shell commands that may name a link
        const char* path;     // under $TMPDIR
    } cases[] = {
        {"VUQ_GEMM_PACKAGE", "true", "vuq-stack-gemm-$$/gemm.pkg"},
        {"VUQ_PROFILE_OUTPUT", "true", "vuq-stack-gemm-$$/profile.bin"},
        {"VUQ_MEMORY_PROFILE_OUTPUT", "ln -s vuq-stack-gemm-$$ \"$TMPDIR/to-work\"",
         "to-work/memory.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        fs::remove(directory_ / "to-work");
        const RefusedRun refused = run_refused(c.setting, c.prepare, c.path, directory_);
        EXPECT_EQ(refused.run.err, refusal(c.setting, refused) + "\n");
        EXPECT_TRUE(work_directories().empty());
    }
}

// In an append-only TMPDIR, which takes new entries but gives none up, the
// directory made stays, and the one line says so too.
TEST_F(OutputInWorkDirectory, WhoseWorkDirectoryStaysIsRefusedSayingSo) {
    const fs::path append_only = directory_ / "append-only";
    fs::create_directory(append_only);
    testing_support::DirectoryFlag held(append_only, FS_APPEND_FL);
    if (!held.held())
        GTEST_SKIP() << "no permission or file system for directory flags here";
    const RefusedRun refused =
        run_refused("VUQ_GEMM_PACKAGE", "true", "vuq-stack-gemm-$$/gemm.pkg", append_only);
    held.release();
    EXPECT_EQ(refused.run.err,
              fmt::format("{}; work directory {} left in place: Operation not permitted (os "
                          "error 1)\n",
                          refusal("VUQ_GEMM_PACKAGE", refused), refused.work));
    EXPECT_TRUE(fs::is_empty(refused.work));
}

// The device sources as the program forms their paths.
fs::path device_source(const char* name) {
    return fs::path(VUQ_RUNTIME_SOURCE_DIR) / "../../device" / name;
}

// An SDK root beside the stand-in's: each tool that `scripts` names is a
// shell script with that body, every other tool and the bootloader are the
// stand-in's own.
void write_sdk(const fs::path& sdk, const std::map<std::string, std::string>& scripts) {
    const fs::path real = VUQ_TEST_SDK_ROOT;
    fs::create_directories(sdk / "bin");
    fs::create_directory_symlink(real / "bin/vuq", sdk / "bin/vuq");
    for (const char* tool : {"qubc", "qub-objdump"}) {
        const auto script = scripts.find(tool);
        if (script == scripts.end()) {
            fs::create_symlink(real / "bin" / tool, sdk / "bin" / tool);
            continue;
        }
        std::ofstream(sdk / "bin" / tool) << "#!/bin/sh\n" << script->second;
        fs::permissions(sdk / "bin" / tool, fs::perms::owner_all);
    }
}

// An SDK root whose tools each append to `runs` the directory they run in,
// their program path and their arguments, a line each, and an empty line,
// then run the stand-in's tool of their name with their arguments.
void write_recording_sdk(const fs::path& sdk, const fs::path& runs) {
    std::map<std::string, std::string> scripts;
    for (const char* tool : {"qubc", "qub-objdump"})
        scripts[tool] =
            fmt::format("printf '%s\\n' \"$(pwd -P)\" \"$0\" \"$@\" '' >>'{}'\n", runs.string()) +
            fmt::format("exec '{}' \"$@\"\n",
                        (fs::path(VUQ_TEST_SDK_ROOT) / "bin" / tool).string());
    write_sdk(sdk, scripts);
}

// The tools run as the SDK expects them: in the program's own working
// directory, with the source's path as the program forms it and the
// container as the work directory's path joined with "{name}.gp", which is
// relative where TMPDIR is, or empty.
TEST_F(GemmProgram, RunsEachSdkToolWithItsCommandLineInTheProgramsDirectory) {
    const fs::path sdk = directory_ / "sdk";
    const fs::path runs = directory_ / "runs";
    write_recording_sdk(sdk, runs);
    const fs::path here = directory_ / "here";
    fs::create_directory(here);
    const fs::path pid_file = directory_ / "pid";
    // A shell that records its process id, the program's, and becomes it.
    const std::vector<std::string> started_by = {
        "/bin/sh", "-c", fmt::format("echo $$ >'{}' && exec \"$0\"", pid_file.string())};
    for (const fs::path& temporary : {directory_ / "absolute", fs::path("relative"), fs::path()}) {
        SCOPED_TRACE(fmt::format("TMPDIR '{}'", temporary.string()));
        fs::remove(runs);
        const ProgramRun packaged = run({{"VUQ_GEMM_PACKAGE_ONLY", ""},
                                         {"QUIBEL_SDK_ENABLED", sdk.string()},
                                         {"TMPDIR", temporary.string()}},
                                        {.started_by = started_by, .directory = here});
        ASSERT_EQ(packaged.status, 0) << packaged.err;
        const auto sizes = packaged.with_message("packaged blocked FP32 GEMM");
        ASSERT_EQ(sizes.size(), 1u);
        const json& fields = sizes[0]["fields"];
        std::string pid = read_text(pid_file);
        pid.pop_back();
        const fs::path work = temporary / fmt::format("vuq-stack-gemm-{}", pid);
        const std::string in = fs::canonical(here).string();
        const std::string qubc = (sdk / "bin/qubc").string();
        const std::string dumper = (sdk / "bin/qub-objdump").string();
        std::string expected;
        const auto compiled = [&](const std::string& flags, const fs::path& source,
                                  const char* name) {
            const std::string gp = (work / fmt::format("{}.gp", name)).string();
            expected += fmt::format("{}\n{}\n--target\nvuq21\n-O2\n{}{}\n-o\n{}\n\n", in, qubc,
                                    flags, source.string(), gp);
            for (const char* mode : {"extract", "metadata"})
                expected += fmt::format("{}\n{}\n{}\nvuq21\n{}\n\n", in, dumper, mode, gp);
        };
        compiled("", device_source("static_runtime.S"), "gemm-runtime");
        compiled(fmt::format("-DGEMM_INNER_BLOCK_DIMENSION=64\n-DGEMM_SMALL_ROWS={}\n"
                             "-DGEMM_LARGE_ROWS={}\n",
                             fields["minimum_rows"].get<u64>(), fields["maximum_rows"].get<u64>()),
                 device_source("gemm_f32_64_amp.S"), "gemm-f32-64");
        EXPECT_EQ(read_text(runs), expected);
        // The work directory was where the tools were told, and is gone.
        EXPECT_TRUE(fs::exists(here / temporary));
        EXPECT_FALSE(fs::exists(fs::symlink_status(here / work)));
    }
}

// The work directory's name may come to lead elsewhere during a compile,
// after the check that comes before it. The tools reach the container by
// that name, so the program checks it again after each compile and stops
// with the work directory left; the files it makes itself, the object and
// the metadata, it makes in the directory it holds, never where the name
// leads. Here the compiler driver, once it has written the kernel's
// container into a work directory, swaps the name for a link to another
// compile's directory, whose valid container is of other flags: a program
// that went on would package another directory's kernel.
TEST_F(GemmProgram, ANameSwappedDuringACompileStopsTheRunAndReachesNothingElsewhere) {
    const fs::path real = VUQ_TEST_SDK_ROOT;
    const fs::path other = directory_ / "other";
    fs::create_directory(other);
    const std::string gp = (other / "gemm-f32-64.gp").string();
    ASSERT_EQ(
        std::system(fmt::format("'{0}/bin/qubc' --target vuq21 -DGEMM_INNER_BLOCK_DIMENSION=64 "
                                "-DGEMM_SMALL_ROWS=8 -DGEMM_LARGE_ROWS=8 '{1}' -o '{2}' && "
                                "'{0}/bin/qub-objdump' extract vuq21 '{2}' >'{3}/gemm-f32-64.o' "
                                "&& '{0}/bin/qub-objdump' metadata vuq21 '{2}' "
                                ">'{3}/gemm-f32-64.json'",
                                real.string(), device_source("gemm_f32_64_amp.S").string(), gp,
                                other.string())
                        .c_str()),
        0);
    std::map<std::string, std::string> theirs;
    for (const char* name : {"gemm-f32-64.gp", "gemm-f32-64.o", "gemm-f32-64.json"})
        theirs[name] = read_text(other / name);
    const fs::path sdk = directory_ / "sdk";
    write_sdk(sdk,
              {{"qubc", fmt::format("'{}' \"$@\" || exit $?\n", (real / "bin/qubc").string()) +
                            "for word; do [ \"$previous\" = -o ] && out=$word; previous=$word; "
                            "done\n"
                            "case \"$out\" in */vuq-stack-gemm-*/gemm-f32-64.gp)\n"
                            "  here=$(dirname \"$out\") && mv \"$here\" \"$here.moved\" && " +
                            fmt::format("ln -s '{}' \"$here\" ;;\n", other.string()) + "esac\n"}});

    const fs::path saved = directory_ / "saved.vuqpkg";
    const ProgramRun swapped = run({{"VUQ_GEMM_PACKAGE_ONLY", ""},
                                    {"VUQ_GEMM_PACKAGE", saved.string()},
                                    {"QUIBEL_SDK_ENABLED", sdk.string()}});
    const std::vector<fs::path> left = work_directories();
    ASSERT_EQ(left.size(), 2u);
    const fs::path moved = left[0].string().ends_with(".moved") ? left[0] : left[1];
    const fs::path name = moved.string().substr(0, moved.string().size() - 6);
    EXPECT_EQ(swapped.status, 101);
    EXPECT_EQ(swapped.err,
              fmt::format("vuq-gemm-e2e: work directory {} is no longer the directory this run "
                          "made\n",
                          name.string()));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(swapped.with_message("packaged blocked FP32 GEMM").empty());
    // Nothing of the other compile's was written; the object and metadata of
    // this one are in the directory the run made, and the link at its name
    // is left alone.
    for (const auto& [file, bytes] : theirs)
        EXPECT_TRUE(read_text(other / file) == bytes) << file;
    for (const char* file :
         {"gemm-runtime.o", "gemm-runtime.json", "gemm-f32-64.o", "gemm-f32-64.json"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(moved / file))) << file;
    EXPECT_TRUE(fs::is_symlink(name));
}

TEST_F(GemmProgram, AConfigurationImageWithRepeatedRecordsRuns) {
    // The card's own records, 6000 times over: 1.1 MB, well past one record
    // per register of the window, and still a valid image.
    const std::string image = read_text(VUQ_TEST_SIM_CONFIG);
    ASSERT_GT(image.size(), 12u);
    ASSERT_EQ(image.substr(0, 8), std::string("VUQCFG1\0", 8));
    const std::string records = image.substr(12);
    constexpr u32 copies = 6000;
    const u32 count = static_cast<u32>(records.size() / 8 * copies);
    std::string repeated = image.substr(0, 8);
    for (int byte = 0; byte < 4; ++byte)
        repeated.push_back(static_cast<char>(count >> (8 * byte)));
    for (u32 copy = 0; copy < copies; ++copy)
        repeated += records;
    ASSERT_GT(repeated.size(), 1'100'000u);
    const fs::path config = directory_ / "repeated.cfg";
    std::ofstream(config, std::ios::binary) << repeated;
    expect_passed(run({{"VUQ_CONFIG", config.string()}}), 1);
}

TEST_F(GemmProgram, SettingsErrorsStopBeforeAnyRun) {
    // A package file whose framing claims one segment of 1 GiB.
    const fs::path claim = directory_ / "claim.vuqpkg";
    std::ofstream(claim, std::ios::binary)
        << std::string("\0\0\0\0\0\0\0\x08", 8) << std::string(64, '\0');
    const std::string claim_message = fmt::format(
        "read {}: Cap'n Proto error: message of 1073741832 bytes is more than the "
        "1073741824 bytes allowed",
        claim.string());
    const struct {
        Settings settings;
        std::string message;
    } cases[] = {
        // Files read whole stop at their limit, endless devices included.
        {{{"VUQ_CONFIG", "/dev/zero"}},
         "read /dev/zero: more than the 67108864 bytes allowed for a configuration image"},
        {{{"VUQ_BOOTLOADER", "/dev/zero"}},
         "read /dev/zero: more than the 67108864 bytes allowed for a tile bootloader"},
        {{{"VUQ_GEMM_LOAD_PACKAGE", "/dev/zero"}}, "read /dev/zero: Cap'n Proto error: "},
        {{{"VUQ_GEMM_LOAD_PACKAGE", claim.string()}}, claim_message},
        {{{"QUIBEL_SDK_ENABLED", std::nullopt}}, "QUIBEL_SDK_ENABLED is required"},
        {{{"VUQ_CONFIG", std::nullopt}}, "VUQ_CONFIG is required"},
        {{{"VUQ_GEMM_DIMENSION", ""}}, "VUQ_GEMM_DIMENSION must be a u16: empty number"},
        {{{"VUQ_GEMM_DIMENSION", "0x40"}}, "VUQ_GEMM_DIMENSION must be a u16: invalid digit"},
        {{{"VUQ_PROFILE_OUTPUT", "p"}, {"VUQ_GEMM_LOAD_PACKAGE", "q"}},
         "a cached package does not carry this run's profile layout"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = this->run(c.settings);
        EXPECT_EQ(run.status, 101) << c.message;
        EXPECT_THAT(run.err, testing::StartsWith("vuq-gemm-e2e: "));
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_TRUE(run.with_message("packaged blocked FP32 GEMM").empty()) << c.message;
    }
}

TEST_F(GemmProgram, OutputFilesAreReplacedWholeOrLeftAsTheyWere) {
    const fs::path saved = directory_ / "gemm.vuqpkg";
    std::ofstream(saved) << "the previous package";
    // Past a file size limit the write fails: the previous file stays and no
    // temporary file is left beside it.
    const ProgramRun limited =
        run({{"VUQ_GEMM_PACKAGE", saved.string()}, {"VUQ_GEMM_PACKAGE_ONLY", ""}},
            {.file_size_limit = 64 * 1024});
    EXPECT_EQ(limited.status, 101) << limited.err;
    // The system's error, as the program tells every failed file operation.
    EXPECT_EQ(limited.err, fmt::format("vuq-gemm-e2e: write {}: File too large (os error 27)\n",
                                       saved.string()));
    EXPECT_EQ(read_text(saved), "the previous package");
    EXPECT_TRUE(hidden_files(directory_).empty());

    // A symbolic link at the destination is replaced; its target is untouched.
    const fs::path target = directory_ / "target";
    std::ofstream(target) << "not ours";
    fs::remove(saved);
    fs::create_symlink(target, saved);
    const fs::path memory = directory_ / "memory.profile";
    fs::create_symlink(target, memory);
    const ProgramRun replaced = run({{"VUQ_GEMM_PACKAGE", saved.string()},
                                     {"VUQ_MEMORY_PROFILE_OUTPUT", memory.string()},
                                     {"VUQ_GEMM_PACKAGE_ONLY", ""}});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_text(target), "not ours");
    for (const fs::path& path : {saved, memory}) {
        EXPECT_FALSE(fs::is_symlink(path)) << path;
        EXPECT_GT(fs::file_size(path), 0u) << path;
    }
    EXPECT_TRUE(hidden_files(directory_).empty());
}

}  // namespace
}  // namespace vuq
