// Memory that runs out anywhere is an ordinary failure. A build of the program
// whose allocation functions fail one chosen allocation (see
// failing_allocator/) runs the whole 64 pipeline, on both roads to a package,
// once to count its allocations and then once for each of some 300 chosen
// allocations, spread over every stage, on the program's own thread and on
// the simulated card's threads. Each run ends with status 101 and one line of
// message, or, where the failure was absorbed (a sort that falls back to less
// memory), with every output element checked; never with an abort, a
// sanitizer report or a leak, which would change the status.
//
// The chosen allocations are dealt to shards (test cases) that run side by
// side; the counting runs are made once for all shards of a road, by the
// first shard to need them, for as long as the program stays the same.

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "gemm_program_fixture.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {
namespace {

using namespace e2e;

// Allocations counted in one run.
struct Counts {
    u64 main = 0;  // on the program's thread
    u64 card = 0;  // on the card's worker threads
};

// One run of the failing-allocator build.
struct CountedRun {
    ProgramRun run;
    Counts counts;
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

// `count` allocations from `first` to `last`, evenly spread.
std::vector<u64> spread(u64 first, u64 last, u64 count) {
    std::vector<u64> points;
    for (u64 i = 0; i < count; ++i)
        points.push_back(first + (last - first) * (2 * i + 1) / (2 * count));
    return points;
}

// A road to the package, with the number of allocations chosen on each
// side of the package and on the card's threads, and the shards (test cases)
// they are dealt to.
struct Road {
    const char* name;
    bool load;  // run a saved package instead of packaging
    u64 points;
    int shards;
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

constexpr Road roads[] = {{"packaging", false, 48, 24}, {"loading_a_saved_package", true, 16, 8}};

// The allocations of a whole run, and those of the program's thread in a run
// that stops after packaging.
struct RoadCounts {
    Counts whole;
    u64 packaged = 0;
};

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
        int fired = 0;
        std::istringstream(read_text(file)) >> counted.counts.main >> counted.counts.card >> fired;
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

    // The counts of this road, made by this shard when no shard has made them
    // for the programs as they are built now.
    std::optional<RoadCounts> road_counts() {
        const UniqueFd lock = lock_shared_directory();
        RoadCounts counts;
        if (auto made = read_shared("counts");
            made && *made >> counts.whole.main >> counts.whole.card >> counts.packaged)
            return counts;

        if (road().load) {
            const ProgramRun saved =
                run({{"VUQ_GEMM_PACKAGE", (shared_directory() / "saved.vuqpkg").string()},
                     {"VUQ_GEMM_PACKAGE_ONLY", ""}});
            if (saved.status != 0) {
                ADD_FAILURE() << "the package was not saved: " << saved.err;
                return std::nullopt;
            }
        }
        const CountedRun whole = run_counted(road_settings());
        expect_passed(whole.run, 1);
        Settings package_only = road_settings();
        package_only["VUQ_GEMM_PACKAGE_ONLY"] = "";
        const CountedRun packaged = run_counted(package_only);
        EXPECT_EQ(packaged.run.status, 0) << packaged.run.err;
        if (testing::Test::HasFailure())
            return std::nullopt;
        counts = {whole.counts, packaged.counts.main};
        write_shared("counts", fmt::format("{} {} {}\n", counts.whole.main, counts.whole.card,
                                           counts.packaged));
        return counts;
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

    // The allocations to fail, as "main:N" and "card:N": on the program's
    // thread, spread evenly and, more densely, over the first ones up to the
    // package (where the stages are short), and evenly from there to the
    // end; on the card's threads, evenly.
    static std::vector<std::string> points(u64 count, Counts whole, u64 packaged) {
        std::set<u64> main;
        for (u64 i = 0; i <= count; ++i) {
            const double n =
                std::pow(static_cast<double>(packaged), static_cast<double>(i) / count);
            main.insert(static_cast<u64>(std::llround(n)));
        }
        for (const u64 n : spread(1, packaged, count * 4 / 3))
            main.insert(n);
        for (const u64 n : spread(packaged, whole.main, count * 4 / 3))
            main.insert(n);
        std::vector<std::string> chosen;
        for (const u64 n : main)
            chosen.push_back(fmt::format("main:{}", n));
        for (const u64 n : spread(1, whole.card, std::min(whole.card, count)))
            chosen.push_back(fmt::format("card:{}", n));
        return chosen;
    }
};

TEST_P(AllocationFailure, EndsAsAnOrdinaryFailureWhereverMemoryRunsOut) {
    const auto& [road, shard] = GetParam();
    const std::optional<RoadCounts> counts = road_counts();
    ASSERT_TRUE(counts);
    const Counts whole = counts->whole;
    ASSERT_GT(whole.card, 0u);
    ASSERT_LT(counts->packaged, whole.main);

    // This shard's share of the points.
    const std::vector<std::string> all = points(road.points, whole, counts->packaged);
    std::set<std::string> stages;
    unsigned card_failures = 0;
    for (usize i = static_cast<usize>(shard); i < all.size();
         i += static_cast<usize>(road.shards)) {
        Settings settings = road_settings();
        settings["VUQ_TEST_FAIL_ALLOCATION"] = all[i];
        const auto [run, counts, failed] = run_counted(settings);
        if (run.status == 0) {
            // The allocation never came (the card's threads share their work
            // differently from run to run), or its failure was absorbed.
            expect_passed(run, 1);
            continue;
        }
        EXPECT_EQ(run.status, 101) << all[i] << ": " << run.err;
        EXPECT_TRUE(failed) << all[i] << " failed with no allocation failed: " << run.err;
        EXPECT_TRUE(run.err.starts_with("vuq-gemm-e2e: ")) << all[i] << ": " << run.err;
        EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << all[i] << ": " << run.err;
        stages.insert(stage_of(run));
        if (all[i].starts_with("card:"))
            ++card_failures;
    }
    record_reach(stages, card_failures);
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
