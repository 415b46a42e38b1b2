// Memory that runs out anywhere is an ordinary failure. A build of the program
// whose allocation functions fail one chosen allocation (see
// failing_allocator/) runs the whole 64 pipeline, on both roads to a package,
// once to record where its allocations come from (their call stacks: sites)
// and then once for each of some 270 chosen sites, failing the first
// allocation from that site: every site of the card's threads, and a fixed
// share of those of the program's own thread, picked by the site's hash, so
// that the same allocations fail on every run of a build, spread over every
// stage. Each run ends with status 101 and one line of message, or, where the
// failure was absorbed (a sort that falls back to less memory) or the site
// was not reached this time (the card's threads share their work differently
// from run to run), with every output element checked; never with an abort, a
// sanitizer report or a leak, which would change the status.
// scripts/sweep-allocations.sh fails every site.
//
// The chosen sites are dealt to shards (test cases) that run side by side;
// the recording run is made once for all shards of a road, by the first shard
// to need it, for as long as the program stays the same.

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "gemm_program_fixture.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {
namespace {

using namespace e2e;

// One run of the failing-allocator build.
struct CountedRun {
    ProgramRun run;
    bool failed = false;  // whether the chosen allocation came and was failed
};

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
// and the shards (test cases) they are dealt to.
struct Road {
    const char* name;
    bool load;  // run a saved package instead of packaging
    u64 every;
    int shards;
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

constexpr Road roads[] = {{"packaging", false, 5, 24}, {"loading_a_saved_package", true, 10, 8}};

// What a build of a program is, for as long as it is not rebuilt.
std::string build_identity(const char* program) {
    struct stat status {};
    if (::stat(program, &status) != 0)
        return "missing";
    return fmt::format("{}:{}:{}:{}.{}", status.st_dev, status.st_ino, status.st_size,
                       status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

class AllocationFailure : public GemmProgram,
                          public testing::WithParamInterface<std::tuple<Road, int>> {
  protected:
    const Road& road() const { return std::get<0>(GetParam()); }

    // Shared by the shards of this road: the saved package and the counts.
    fs::path shared_directory() const {
        return fs::path(VUQ_TEST_TMPDIR) / fmt::format("AllocationFailure.{}", road().name);
    }

    Settings road_settings() const {
        Settings settings = {{"VUQ_DEVICE", "sim:vuq0?threads=4"}};
        if (road().load)
            settings["VUQ_GEMM_LOAD_PACKAGE"] = (shared_directory() / "saved.vuqpkg").string();
        return settings;
    }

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

    // The shared directory, locked against the other shards of this road
    // until the lock is released.
    UniqueFd lock_shared_directory() const {
        const fs::path shared = shared_directory();
        fs::create_directories(shared);
        UniqueFd lock(::open((shared / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
            ADD_FAILURE() << "cannot lock " << shared;
        return lock;
    }

    // The builds that shared results were made with; results made with others
    // are stale.
    static std::string builds() {
        return fmt::format("{} {}", build_identity(VUQ_GEMM_E2E_PROGRAM),
                           build_identity(VUQ_GEMM_E2E_FAILING_ALLOCATOR_PROGRAM));
    }

    // Writes `lines` to a shared file after a first line naming the builds.
    void write_shared(const std::string& name, const std::string& lines) const {
        std::ofstream(shared_directory() / name) << builds() << "\n" << lines;
    }

    // The lines of a shared file after its first, when that one names the
    // builds as they are now.
    std::optional<std::istringstream> read_shared(const std::string& name) const {
        std::istringstream text(read_text(shared_directory() / name));
        std::string made_for;
        if (!std::getline(text, made_for) || made_for != builds())
            return std::nullopt;
        return text;
    }

    // The chosen sites of this road, as "main@SITE" and "card@SITE", made by
    // this shard when no shard has made them for the programs as they are
    // built now.
    std::optional<std::vector<std::string>> road_points() {
        const UniqueFd lock = lock_shared_directory();
        std::vector<std::string> points;
        if (auto made = read_shared("points")) {
            for (std::string point; *made >> point;)
                points.push_back(point);
            return points;
        }

        if (road().load) {
            const ProgramRun saved =
                run({{"VUQ_GEMM_PACKAGE", (shared_directory() / "saved.vuqpkg").string()},
                     {"VUQ_GEMM_PACKAGE_ONLY", ""}});
            if (saved.status != 0) {
                ADD_FAILURE() << "the package was not saved: " << saved.err;
                return std::nullopt;
            }
        }
        Settings recording = road_settings();
        const fs::path sites = directory_ / "sites";
        recording["VUQ_TEST_ALLOCATION_SITES"] = sites.string();
        expect_passed(run_counted(recording).run, 1);
        if (testing::Test::HasFailure())
            return std::nullopt;
        points = chosen(read_text(sites), road().every);
        std::string lines;
        for (const std::string& point : points)
            lines += point + "\n";
        write_shared("points", lines);
        return points;
    }

    // Records what this shard's failures reached and, once every shard of the
    // road has recorded its own for these builds, checks that together they
    // reached every stage of the road and the card's threads.
    void record_reach(const std::set<std::string>& stages, unsigned card_failures) {
        const UniqueFd lock = lock_shared_directory();
        std::string record = fmt::format("{}\n", card_failures);
        for (const std::string& stage : stages)
            record += stage + "\n";
        write_shared(fmt::format("reach-{}", std::get<1>(GetParam())), record);

        std::set<std::string> reached;
        unsigned card_reached = 0;
        for (int other = 0; other < road().shards; ++other) {
            auto made = read_shared(fmt::format("reach-{}", other));
            if (!made)
                return;  // the last shard to finish checks
            unsigned card = 0;
            *made >> card >> std::ws;
            card_reached += card;
            for (std::string stage; std::getline(*made, stage);)
                reached.insert(stage);
        }
        const std::string packaging = road().load
                                          ? "reading the package"
                                          : "lowering, code generation, linking and packaging";
        const std::string expected[] = {"settings, kernels and planning", packaging, "loading",
                                        "running and checking"};
        std::string all;
        for (const std::string& stage : reached)
            all += "; " + stage;
        for (const std::string& stage : expected)
            EXPECT_TRUE(reached.contains(stage)) << "no failure in " << stage << all;
        EXPECT_GT(card_reached, 0u);
    }

    // The sites to fail, from the lines "SIDE SITE FIRST LAST COUNT FRAME..."
    // of a recording run: one in `every` of the program thread's, those whose
    // hash is a multiple of `every`, and every one of the card's threads, in
    // the order of their first allocations. A site is the same allocation in
    // every run of a build, and its hash picks it whatever else a run reached.
    static std::vector<std::string> chosen(const std::string& recorded, u64 every) {
        std::vector<std::string> points;
        std::istringstream lines(recorded);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string side;
            std::string site;
            fields >> side >> site;
            EXPECT_TRUE(side == "main" || side == "card") << line;
            const u64 hash = std::stoull(site, nullptr, 16);
            if (side == "card" || hash % every == 0)
                points.push_back(fmt::format("{}@{}", side, site));
        }
        return points;
    }
};

TEST_P(AllocationFailure, EndsAsAnOrdinaryFailureWhereverMemoryRunsOut) {
    const auto& [road, shard] = GetParam();
    const std::optional<std::vector<std::string>> all = road_points();
    ASSERT_TRUE(all);
    ASSERT_TRUE(std::ranges::any_of(
        *all, [](const std::string& point) { return point.starts_with("card@"); }));

    // This shard's share of the points.
    std::set<std::string> stages;
    unsigned card_failures = 0;
    for (usize i = static_cast<usize>(shard); i < all->size();
         i += static_cast<usize>(road.shards)) {
        const std::string& point = (*all)[i];
        Settings settings = road_settings();
        settings["VUQ_TEST_FAIL_ALLOCATION"] = point;
        const auto [run, failed] = run_counted(settings);
        if (run.status == 0) {
            // The site was not reached (the card's threads share their work
            // differently from run to run), or its failure was absorbed.
            expect_passed(run, 1);
            continue;
        }
        EXPECT_EQ(run.status, 101) << point << ": " << run.err;
        EXPECT_TRUE(failed) << point << " failed with no allocation failed: " << run.err;
        EXPECT_TRUE(run.err.starts_with("vuq-gemm-e2e: ")) << point << ": " << run.err;
        EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << point << ": " << run.err;
        stages.insert(stage_of(run));
        if (point.starts_with("card@"))
            ++card_failures;
    }
    record_reach(stages, card_failures);
}

// The first allocations come while the log is set up: reading a filter that
// names a target allocates, before anything could be logged.
TEST_F(GemmProgram, MemoryRunningOutWhileTheLogIsSetUpEndsWithTheOneLine) {
    for (const int index : {1, 3}) {
        const ProgramRun failed = run({{"VUQ_LOG", "info,vuq_sim=debug"},
                                       {"VUQ_TEST_FAIL_ALLOCATION", fmt::format("main:{}", index)}},
                                      {.program = VUQ_GEMM_E2E_FAILING_ALLOCATOR_PROGRAM});
        EXPECT_EQ(failed.status, 101) << index;
        EXPECT_EQ(failed.err, "vuq-gemm-e2e: out of memory\n") << index;
        EXPECT_EQ(failed.out, "") << index;
    }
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

}  // namespace
}  // namespace vuq
