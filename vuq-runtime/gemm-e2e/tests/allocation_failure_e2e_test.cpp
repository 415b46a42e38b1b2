// Memory that runs out anywhere is an ordinary failure. A build of the program
// whose allocation functions fail one chosen allocation (see failing_allocator/failing_new.cpp
// of vuq-support's tests) runs the whole 64 pipeline on three roads:
// packaging, loading a saved package, and packaging while writing every file
// the program writes (the package and both profiles).
//
// For each road, CTest runs three kinds of test case as one fixture (see
// CMakeLists.txt), afresh on every run of the tests:
//  - the recording records where the allocations of one run come from (their
//    call stacks: sites) and chooses the sites to fail: on the first two
//    roads every site of the card's threads and a fixed share of those of
//    the program's own thread, picked by the names of the functions on their
//    call stacks, so that an edit elsewhere in the program leaves the choice
//    as it was; on the road that writes outputs, a site of each way of
//    writing an output file or attaching the host pages to the card, where a
//    failure could leave something behind outside the process;
//  - the shards, side by side, each fail the first allocation from each of
//    their share of the sites in a run of its own. Every run ends with status
//    101 and one line, or, where the failure was absorbed (a sort that falls
//    back to less memory), with every output element checked; never with an
//    abort, a sanitizer report or a leak, which would change the status.
//    Either way it leaves no temporary file beside its outputs, and the card
//    reports no protocol violation, in either stream. A site that a run did
//    not reach (the card's threads share their work differently from run to
//    run, and the program's thread takes part) is tried again, up to three
//    times;
//  - the check, after the shards, reads what the shards of this run reached,
//    and removes it: together every stage of the road and, on the first two
//    roads, the card's threads, with at most one site in twenty not reached.
//    Where some shards did not run, it says so and is skipped.
// scripts/sweep-allocations.sh fails every site.

#include <algorithm>
#include <optional>
#include <set>

#include "child_process.hpp"
#include "gemm_program_fixture.hpp"

namespace vuq {
namespace {

using namespace e2e;

// A run of the failing-allocator build.
struct CountedRun {
    ProgramRun run;
    bool failed = false;  // whether the chosen allocation came and was failed
};

class FailingAllocatorProgram : public GemmProgram {
  protected:
    CountedRun run_counted(Settings settings) {
        const fs::path file = directory_ / "counts";
        fs::remove(file);
        settings["VUQ_TEST_ALLOCATION_COUNTS"] = file.string();
        CountedRun counted;
        counted.run = run(settings, {.program = VUQ_GEMM_E2E_FAILING_ALLOCATOR_PROGRAM});
        u64 main = 0;
        u64 card = 0;
        int fired = 0;
        std::istringstream(read_text(file)) >> main >> card >> fired;
        counted.failed = fired == 1;
        return counted;
    }
};

// The first allocations come while the log is set up: reading a filter that
// names a target allocates, before anything could be logged.
TEST_F(FailingAllocatorProgram, MemoryRunningOutWhileTheLogIsSetUpEndsWithTheOneLine) {
    for (const int index : {1, 3}) {
        const ProgramRun failed = run({{"VUQ_LOG", "info,vuq_sim=debug"},
                                       {"VUQ_TEST_FAIL_ALLOCATION", fmt::format("main:{}", index)}},
                                      {.program = VUQ_GEMM_E2E_FAILING_ALLOCATOR_PROGRAM});
        EXPECT_EQ(failed.status, 101) << index;
        EXPECT_EQ(failed.err, "vuq-gemm-e2e: out of memory\n") << index;
        EXPECT_EQ(failed.out, "") << index;
    }
}

// Recording the sites changes nothing of which allocation fails.
TEST_F(FailingAllocatorProgram, AnAllocationChosenByItsIndexFailsWhileSitesAreRecorded) {
    const auto [run, failed] =
        run_counted({{"VUQ_TEST_FAIL_ALLOCATION", "main:300"},
                     {"VUQ_TEST_ALLOCATION_SITES", (directory_ / "sites").string()}});
    EXPECT_TRUE(failed);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "vuq-gemm-e2e: out of memory\n");
    EXPECT_THAT(read_text(directory_ / "sites"), testing::StartsWith("main "));
}

// Which stage a run had reached when its allocation failed, from the last
// milestone it logged.
std::string stage_of(const ProgramRun& run) {
    const std::string last =
        run.events.empty() ? "" : run.events.back()["fields"]["message"].get<std::string>();
    static const std::vector<std::pair<std::string, std::vector<std::string>>> stages = {
        {"settings, kernels and planning",
         {"", "compiling kernel", "kernel artifact created", "lowered exchange schedule"}},
        {"lowering, code generation, linking and packaging",
         {"lowered per-tile programs", "packed segmented host runtime", "linking tile image",
          "tile image linked", "largest generated tile program breakdown",
          "packaged static executable graph"}},
        {"reading the package", {"reading application package"}},
        {"loading",
         {"packaged blocked FP32 GEMM", "opening VUQ device", "VUQ device attached",
          "initializing VUQ device", "VUQ device initialized", "replaying device configuration",
          "loading application"}},
        {"running and checking",
         {"application loaded and initial synchronization completed",
          "starting host exchange session", "attaching host exchange pages",
          "host exchange session started", "invoking host exchange call"}},
    };
    for (const auto& [stage, milestones] : stages) {
        if (std::ranges::find(milestones, last) != milestones.end())
            return stage;
    }
    return last;
}

// A road to the package, with the share of the program thread's sites it
// fails (one in `every`; the card's threads have few, and all are failed)
// and the shards (test cases) they are dealt to. CMakeLists.txt registers the
// test cases of each road with CTest and gives the numbers of shards.
//
// The road that writes outputs (the package and both profiles) fails instead
// a site of each way of writing an output file or attaching the host pages
// to the card, where a failure could leave something behind outside the
// process: a temporary file, or a page that the card holds in memory the
// program then unmaps. Most of its other sites are those of packaging, which
// the packaging road fails; the sweep fails those of the profiles too.
struct Road {
    const char* name;
    bool load;     // run a saved package instead of packaging
    bool outputs;  // write the package and both profiles
    u64 every;     // 0 on the road that writes outputs
    int shards;
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

constexpr Road roads[] = {
    {"packaging", false, false, 5, VUQ_ALLOCATION_FAILURE_PACKAGING_SHARDS},
    {"loading_a_saved_package", true, false, 10, VUQ_ALLOCATION_FAILURE_LOADING_SHARDS},
    {"writing_outputs", false, true, 0, VUQ_ALLOCATION_FAILURE_OUTPUTS_SHARDS},
};

// One site as a recording run wrote it: "SIDE SITE FIRST LAST COUNT FRAME...",
// each frame "FILE+0xOFFSET", innermost first.
struct RecordedSite {
    std::string side;
    std::string id;
    std::vector<std::string> frames;
};

std::vector<RecordedSite> read_sites(const std::string& text) {
    std::vector<RecordedSite> sites;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        RecordedSite site;
        std::string first;
        std::string last;
        std::string count;
        fields >> site.side >> site.id >> first >> last >> count;
        EXPECT_TRUE(site.side == "main" || site.side == "card") << line;
        for (std::string frame; fields >> frame;)
            site.frames.push_back(frame);
        sites.push_back(std::move(site));
    }
    return sites;
}

// The names of the functions of the frames that lie in `program` (the
// failing-allocator build, which holds all of the system's code), by frame,
// from addr2line of binutils. A frame is a return address, so the address
// looked up is the one before it, inside the call.
std::map<std::string, std::string> function_names(const std::vector<RecordedSite>& sites,
                                                  const std::string& program,
                                                  const fs::path& directory) {
    const std::string prefix = program + "+";
    std::set<std::string> frames;
    for (const RecordedSite& site : sites) {
        for (const std::string& frame : site.frames) {
            if (frame.starts_with(prefix))
                frames.insert(frame);
        }
    }
    {
        std::ofstream addresses(directory / "addresses");
        for (const std::string& frame : frames)
            addresses << fmt::format("{:x}\n",
                                     std::stoull(frame.substr(prefix.size()), nullptr, 16) - 1);
    }
    std::map<std::string, std::string> names;
    if (testing_support::run_tool({"addr2line", "-f", "-C", "-e", program}, directory / "addresses",
                                  directory / "names") != 0) {
        ADD_FAILURE() << "addr2line failed";
        return names;
    }
    std::istringstream lines(read_text(directory / "names"));
    for (const std::string& frame : frames) {
        std::string name;
        std::string place;
        std::getline(lines, name);
        std::getline(lines, place);
        names[frame] = name;
    }
    EXPECT_EQ(names.size(), frames.size());
    return names;
}

// FNV-1a, the same on every machine.
u64 fnv(std::string_view text, u64 hash = 14695981039346656037ull) {
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// What the shards of a road reached, one file per shard.
struct Reach {
    u64 points = 0;       // chosen sites dealt to the shard
    u64 runs = 0;         // runs made, the tries again included
    u64 failed = 0;       // points whose allocation failed
    u64 card_failed = 0;  // those on the card's threads that ended the run
    std::vector<std::string> not_reached;
    std::set<std::string> stages;
};

void write_reach(const fs::path& path, const Reach& reach) {
    std::ofstream out(path);
    out << reach.points << " " << reach.runs << " " << reach.failed << " " << reach.card_failed
        << " " << reach.not_reached.size() << "\n";
    for (const std::string& point : reach.not_reached)
        out << point << "\n";
    for (const std::string& stage : reach.stages)
        out << stage << "\n";
}

std::optional<Reach> read_reach(const fs::path& path) {
    if (!fs::exists(path))
        return std::nullopt;
    std::istringstream in(read_text(path));
    Reach reach;
    usize not_reached = 0;
    in >> reach.points >> reach.runs >> reach.failed >> reach.card_failed >> not_reached >> std::ws;
    std::string line;
    for (usize i = 0; i < not_reached && std::getline(in, line); ++i)
        reach.not_reached.push_back(line);
    while (std::getline(in, line))
        reach.stages.insert(line);
    return reach;
}

// The fixture's test cases of one road share its directory: the saved
// package, the chosen points and what each shard reached.
class AllocationFailureRoad : public FailingAllocatorProgram {
  protected:
    virtual const Road& road() const = 0;

    fs::path shared_directory() const {
        return fs::path(VUQ_TEST_TMPDIR) / fmt::format("AllocationFailure.{}", road().name);
    }
    fs::path reach_file(int shard) const {
        return shared_directory() / fmt::format("reach-{}", shard);
    }

    // The files the road writes, beside the run's own.
    std::vector<fs::path> outputs() const {
        if (!road().outputs)
            return {};
        return {directory_ / "saved.vuqpkg", directory_ / "profile.bin", directory_ / "memory.bin"};
    }

    Settings road_settings() const {
        Settings settings = {{"VUQ_DEVICE", "sim:vuq0?threads=4"}};
        if (road().load)
            settings["VUQ_GEMM_LOAD_PACKAGE"] = (shared_directory() / "saved.vuqpkg").string();
        if (road().outputs) {
            const std::vector<fs::path> files = outputs();
            settings["VUQ_GEMM_PACKAGE"] = files[0].string();
            settings["VUQ_PROFILE_OUTPUT"] = files[1].string();
            settings["VUQ_MEMORY_PROFILE_OUTPUT"] = files[2].string();
        }
        return settings;
    }

    // A run of the road, its outputs and any temporary file removed first,
    // and what every run must leave, whatever its end: no temporary file
    // beside the outputs, and no protocol violation that the card reports
    // (in the log on standard output, or on standard error); on a pass, the
    // outputs written.
    CountedRun run_road(const Settings& settings, std::string_view what) {
        for (const fs::path& path : outputs())
            fs::remove(path);
        for (const fs::path& path : temporary_files())
            fs::remove(path);
        CountedRun counted = run_counted(settings);
        const ProgramRun& run = counted.run;
        for (const auto& [name, stream] :
             {std::pair{"standard output", &run.out}, std::pair{"standard error", &run.err}}) {
            const usize at = stream->find("card protocol violation");
            if (at == std::string::npos)
                continue;
            const usize start = stream->rfind('\n', at);
            const usize begin = start == std::string::npos ? 0 : start + 1;
            ADD_FAILURE() << what << ": status " << run.status << ", on " << name << ": "
                          << stream->substr(begin, stream->find('\n', at) - begin);
        }
        EXPECT_THAT(temporary_files(), testing::IsEmpty()) << what << ": status " << run.status;
        if (run.status == 0) {
            for (const fs::path& path : outputs())
                EXPECT_GT(fs::exists(path) ? fs::file_size(path) : 0, 0u) << what << ": " << path;
        }
        return counted;
    }

    // The temporary files in the outputs' directory.
    std::vector<fs::path> temporary_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            if (entry.path().extension() == ".tmp")
                found.push_back(entry.path());
        }
        return found;
    }
};

class AllocationFailureRecording : public AllocationFailureRoad,
                                   public testing::WithParamInterface<Road> {
  protected:
    const Road& road() const override { return GetParam(); }
};

// The recording of this run: everything a road's shards and check read is
// made here afresh, so that they never read what an earlier run left.
TEST_P(AllocationFailureRecording, RecordsTheSitesAndChoosesThoseToFail) {
    const fs::path shared = shared_directory();
    fs::remove_all(shared);
    fs::create_directories(shared);
    if (road().load) {
        const ProgramRun saved = run({{"VUQ_GEMM_PACKAGE", (shared / "saved.vuqpkg").string()},
                                      {"VUQ_GEMM_PACKAGE_ONLY", ""}});
        ASSERT_EQ(saved.status, 0) << saved.err;
    }
    Settings recording = road_settings();
    recording["VUQ_TEST_ALLOCATION_SITES"] = (directory_ / "sites").string();
    expect_passed(run_road(recording, "recording").run, 1);
    ASSERT_FALSE(HasFailure());

    const std::vector<RecordedSite> sites = read_sites(read_text(directory_ / "sites"));
    const std::string program = fs::canonical(VUQ_GEMM_E2E_FAILING_ALLOCATOR_PROGRAM).string();
    const std::map<std::string, std::string> names = function_names(sites, program, directory_);
    // Each site's key, the name of its innermost function in the program,
    // and, for a site of writing an output file or attaching the host
    // pages, the key of its frames up to the outermost function of those:
    // the way it takes there, which every output file shares.
    struct Keyed {
        u64 key = 0;
        std::string innermost;
        std::optional<u64> way;
    };
    std::vector<Keyed> keyed;
    std::map<u64, std::vector<usize>> ways;  // the sites of each way, in order
    for (const RecordedSite& site : sites) {
        // The site's key: the names of the functions of its frames in the
        // program, innermost first, which only an edit of those functions
        // changes.
        Keyed& k = keyed.emplace_back();
        k.key = fnv(site.side);
        for (const std::string& frame : site.frames) {
            const auto found = names.find(frame);
            if (found == names.end())
                continue;
            k.key = fnv(found->second, fnv("\n", k.key));
            if (k.innermost.empty())
                k.innermost = found->second.substr(0, 200);
            if (found->second.starts_with("vuq::OutputFile::") ||
                found->second.starts_with("vuq::driver::HostSession::attach("))
                k.way = k.key;
            // A kernel driver frees on detach and needs no memory for it;
            // neither does the simulated card.
            EXPECT_THAT(found->second,
                        testing::Not(testing::AnyOf(
                            testing::HasSubstr("vuq::driver::Device::detach_buffer"),
                            testing::HasSubstr("vuq::driver::Device::detach_all_buffers"))))
                << "an allocation in a detach: " << site.side << "@" << site.id;
        }
        if (k.way && site.side == "main")
            ways[*k.way].push_back(keyed.size() - 1);
    }
    // On the road that writes outputs, each way once, in one of the outputs
    // that take it, picked by the way's key: the outputs share the ways
    // among them.
    std::set<usize> way_sites;
    for (const auto& [way, taking] : ways)
        way_sites.insert(taking[way % taking.size()]);
    std::string points;
    u64 main_points = 0;
    u64 card_points = 0;
    for (usize i = 0; i < sites.size(); ++i) {
        const RecordedSite& site = sites[i];
        const bool chosen = road().every == 0
                                ? way_sites.contains(i)
                                : site.side == "card" || keyed[i].key % road().every == 0;
        if (!chosen)
            continue;
        ++(site.side == "main" ? main_points : card_points);
        points +=
            fmt::format("{}@{} {:016x} {}\n", site.side, site.id, keyed[i].key, keyed[i].innermost);
    }
    // One in `every` of some 900 (packaging) or 600 (loading) sites of the
    // program's thread and the 14 or so of the card's threads; or some 40
    // ways of leaving something behind.
    if (road().every == 0) {
        EXPECT_GE(main_points, 20u) << "too few ways of leaving something behind";
    } else {
        EXPECT_GE(main_points * road().every, sites.size() / 2) << "too few sites chosen";
        EXPECT_GT(card_points, 0u);
    }
    std::ofstream(shared / "points") << points;
}

INSTANTIATE_TEST_SUITE_P(Roads, AllocationFailureRecording, testing::ValuesIn(roads),
                         [](const testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.name);
                         });

class AllocationFailure : public AllocationFailureRoad,
                          public testing::WithParamInterface<std::tuple<Road, int>> {
  protected:
    const Road& road() const override { return std::get<0>(GetParam()); }
};

TEST_P(AllocationFailure, EndsAsAnOrdinaryFailureWhereverMemoryRunsOut) {
    const auto& [road, shard] = GetParam();
    const fs::path points_file = shared_directory() / "points";
    ASSERT_TRUE(fs::exists(points_file))
        << "no recording in this run: " << points_file << " (CTest runs it first)";
    std::vector<std::string> points;
    {
        std::istringstream lines(read_text(points_file));
        for (std::string line; std::getline(lines, line);)
            points.push_back(line);
    }

    // This shard's share of the points.
    Reach reach;
    for (usize i = static_cast<usize>(shard); i < points.size();
         i += static_cast<usize>(road.shards)) {
        const std::string& line = points[i];
        const std::string point = line.substr(0, line.find(' '));
        Settings settings = road_settings();
        settings["VUQ_TEST_FAIL_ALLOCATION"] = point;
        ++reach.points;
        bool reached = false;
        for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
            const auto [run, failed] = run_road(settings, line);
            ++reach.runs;
            reached = failed;
            if (run.status == 0) {
                // Not reached this time, or its failure was absorbed.
                expect_passed(run, 1);
                continue;
            }
            EXPECT_EQ(run.status, 101) << line << ": " << run.err;
            EXPECT_TRUE(failed) << line << " failed with no allocation failed: " << run.err;
            EXPECT_TRUE(run.err.starts_with("vuq-gemm-e2e: ")) << line << ": " << run.err;
            EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << line << ": " << run.err;
            reach.stages.insert(stage_of(run));
            if (point.starts_with("card@"))
                ++reach.card_failed;
        }
        if (reached)
            ++reach.failed;
        else
            reach.not_reached.push_back(line);
    }
    write_reach(reach_file(shard), reach);
    // A shard that made none of its allocations fail checked nothing.
    EXPECT_GT(reach.failed, 0u) << reach.points << " sites, none reached in " << reach.runs
                                << " runs";
}

std::vector<std::tuple<Road, int>> road_shards() {
    std::vector<std::tuple<Road, int>> all;
    for (const Road& road : roads) {
        for (int shard = 0; shard < road.shards; ++shard)
            all.emplace_back(road, shard);
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Roads, AllocationFailure, testing::ValuesIn(road_shards()),
                         [](const testing::TestParamInfo<std::tuple<Road, int>>& info) {
                             return fmt::format("{}_{}", std::get<0>(info.param).name,
                                                std::get<1>(info.param));
                         });

class AllocationFailureReach : public AllocationFailureRecording {};

TEST_P(AllocationFailureReach, TheShardsOfThisRunTogetherReachEveryStage) {
    Reach all;
    std::string missing;
    for (int shard = 0; shard < road().shards; ++shard) {
        const std::optional<Reach> reach = read_reach(reach_file(shard));
        if (!reach) {
            missing += fmt::format(" {}", shard);
            continue;
        }
        all.points += reach->points;
        all.runs += reach->runs;
        all.failed += reach->failed;
        all.card_failed += reach->card_failed;
        all.not_reached.insert(all.not_reached.end(), reach->not_reached.begin(),
                               reach->not_reached.end());
        all.stages.insert(reach->stages.begin(), reach->stages.end());
    }
    // What this run's shards left is read once: a later check alone, without
    // a recording, finds nothing to read.
    fs::remove_all(shared_directory());
    if (!missing.empty())
        GTEST_SKIP() << "shards" << missing << " of " << road().name
                     << " did not run in this run; the stages need every one";

    // The road that writes outputs writes the memory profile while planning,
    // the package once packaged (before loading) and the cycle profile after
    // the run, and attaches the host pages while running; the card's sites
    // are failed on the other roads.
    std::vector<std::string> stages = {"settings, kernels and planning"};
    if (!road().outputs)
        stages.emplace_back(road().load ? "reading the package"
                                        : "lowering, code generation, linking and packaging");
    stages.emplace_back("loading");
    stages.emplace_back("running and checking");
    std::string reached;
    for (const std::string& stage : all.stages)
        reached += "; " + stage;
    for (const std::string& stage : stages)
        EXPECT_TRUE(all.stages.contains(stage)) << "no failure in " << stage << reached;
    if (!road().outputs)
        EXPECT_GT(all.card_failed, 0u);
    EXPECT_GT(all.failed, 0u);
    std::string not_reached;
    for (const std::string& point : all.not_reached)
        not_reached += "\n  " + point;
    EXPECT_LE(all.not_reached.size() * 20, all.points)
        << all.not_reached.size() << " of " << all.points << " sites not reached in " << all.runs
        << " runs:" << not_reached;
    std::cout << road().name << ": " << all.points << " sites, " << all.runs << " runs, "
              << all.failed << " failed, " << all.not_reached.size() << " not reached"
              << not_reached << "\n";
}

INSTANTIATE_TEST_SUITE_P(Roads, AllocationFailureReach, testing::ValuesIn(roads),
                         [](const testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vuq
