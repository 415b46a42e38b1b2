#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_metadata_store.hpp"
#include "vuq/compiler/gemm.hpp"
#include "vuq/compiler/schedule.hpp"

namespace vuq::compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries_of(KernelMetadata::const_iterator first, KernelMetadata::const_iterator last) {
    return Entries(first, last);
}

Entries entries_of(const KernelMetadata& metadata) {
    return entries_of(metadata.begin(), metadata.end());
}

const KernelCommand& planned_command(const BlockedGemmPlan& plan, usize phase, usize position) {
    return plan.schedule.phases.at(phase).compute()->commands.at(position);
}

// Three 20-row shards, three column blocks and six 32-deep inner blocks over
// two tiles: wave w computes output blocks 2w and 2w + 1, in 14 phases.
const BlockedGemmPlan& multiply_plan() {
    static const BlockedGemmPlan plan =
        *plan_blocked_gemm({60, 192, 192, 64, 32, 20, 2, 0xA0000, 0xE8000, GemmDataType::f32()});
    return plan;
}

// Three 70-row shards and three column blocks over four tiles: every output
// block leaves in two chunks, of 64 rows and of 6.
const BlockedGemmPlan& copy_plan() {
    static const BlockedGemmPlan plan =
        *plan_blocked_gemm({210, 32, 192, 64, 32, 70, 4, 0xA0000, 0xE8000, GemmDataType::f32()});
    return plan;
}

// One 64-row shard, two 128-deep inner blocks and one column block of 8-bit
// weights over four tiles: three phases per inner block.
const BlockedGemmPlan& expansion_plan() {
    static const BlockedGemmPlan plan = *plan_blocked_gemm(
        {64, 256, 64, 64, 128, 64, 4, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(-3)});
    return plan;
}

struct Launch {
    const char* name;
    const KernelMetadata& metadata;
    // Worked out by hand, in key order.
    Entries entries;
};

// One launch of each kind, chosen so that no two of its numbers are equal.
std::vector<Launch> planned_launches() {
    return {
        // Wave 3 (phases 42 to 55), inner block 5 (phase 42 + 2 x 5 + 1), tile
        // 1: output block 7, the second column block of the third shard, of
        // rows 40 to 59: 20 x 64 x 4 bytes.
        {"multiply",
         planned_command(multiply_plan(), 53, 1).metadata,
         {{"block_dimension", "64"},
          {"inner_block", "5"},
          {"inner_block_dimension", "32"},
          {"label", "GEMM block (2, 1) inner block 5"},
          {"output_block_column", "1"},
          {"output_block_row", "2"},
          {"output_bytes", "5120"},
          {"row_start", "40"},
          {"rows", "20"},
          {"wave", "3"}}},
        // Wave 1's copy phase (4 + 3) copies two chunks of each of output
        // blocks 4 to 7; the sixth is the second chunk of block 6, the first
        // column block of the third shard (rows 140 to 209): rows 64 to 69 of
        // the block, 6 x 64 x 4 bytes.
        {"copy",
         planned_command(copy_plan(), 7, 5).metadata,
         {{"bytes", "1536"},
          {"label", "store GEMM block (2, 0) rows 64..70"},
          {"output_block_column", "0"},
          {"output_block_row", "2"},
          {"row_start", "204"},
          {"rows", "6"},
          {"wave", "1"}}},
        // Inner block 1's expansion (phase 3 + 1): 128 x 64 16-bit elements.
        {"expansion",
         planned_command(expansion_plan(), 4, 0).metadata,
         {{"bytes", "16384"},
          {"inner_block", "1"},
          {"label", "expand FP8 weights to FP16"},
          {"wave", "0"}}},
    };
}

TEST(KernelMetadata, ReadsAsAnOrderedMap) {
    const KernelMetadata metadata{{"wave", "1"}, {"label", "a"}, {"bytes", "8"}, {"label", "b"}};
    EXPECT_THAT(metadata, ElementsAre(Pair("bytes", "8"), Pair("label", "a"), Pair("wave", "1")));
    EXPECT_EQ(metadata, (KernelMetadata::Map{{"bytes", "8"}, {"label", "a"}, {"wave", "1"}}));
    EXPECT_EQ(metadata.at("label"), "a");
    EXPECT_TRUE(metadata.contains("wave"));
    EXPECT_EQ(metadata.find("rows"), metadata.end());
    EXPECT_THROW((void)metadata.at("rows"), std::out_of_range);
    EXPECT_TRUE(KernelMetadata().empty());
    EXPECT_EQ(KernelMetadata().begin(), KernelMetadata().end());
    static_assert(std::is_same_v<KernelMetadata::key_type, std::string> &&
                  std::is_same_v<KernelMetadata::mapped_type, std::string> &&
                  std::is_same_v<KernelMetadata::value_type, KernelMetadata::Map::value_type> &&
                  std::is_same_v<KernelMetadata::reference, const KernelMetadata::value_type&> &&
                  std::forward_iterator<KernelMetadata::const_iterator>);
}

TEST(KernelMetadata, PlannedLaunchesHoldTheEntriesOfTheirKind) {
    for (const Launch& launch : planned_launches()) {
        const KernelMetadata& metadata = launch.metadata;
        EXPECT_EQ(entries_of(metadata), launch.entries) << launch.name;
        ASSERT_EQ(metadata.size(), launch.entries.size()) << launch.name;
        EXPECT_FALSE(metadata.empty());
        for (usize i = 0; i < launch.entries.size(); ++i) {
            const auto& [key, value] = launch.entries[i];
            EXPECT_EQ(metadata.at(key), value) << launch.name << " " << key;
            const auto found = metadata.find(key);
            ASSERT_NE(found, metadata.end()) << launch.name << " " << key;
            EXPECT_EQ(std::distance(metadata.begin(), found), static_cast<std::ptrdiff_t>(i));
            EXPECT_EQ(found->first, key);
            EXPECT_EQ(found->second, value);
            EXPECT_TRUE(metadata.contains(key));
        }
        const KernelMetadata::Map map(launch.entries.begin(), launch.entries.end());
        EXPECT_EQ(metadata, map) << launch.name;
        EXPECT_EQ(map, metadata) << launch.name;

        // A range-for binds each entry by reference, as over a map.
        Entries walked;
        for (auto& [key, value] : metadata)
            walked.emplace_back(key, value);
        EXPECT_EQ(walked, launch.entries);
    }
}

TEST(KernelMetadata, MissingKeysAreNotFoundOnEitherForm) {
    std::vector<Launch> launches = planned_launches();
    const KernelMetadata map_form{{"bytes", "8"}, {"label", "a"}, {"wave", "1"}};
    launches.push_back({"map", map_form, {}});
    // Before the first key, between two keys, a key's prefix and extension,
    // after the last.
    for (const char* key : {"", "a", "byte", "bytes_", "labels", "output", "row", "zz"}) {
        for (const Launch& launch : launches) {
            EXPECT_EQ(launch.metadata.find(key), launch.metadata.end()) << launch.name << key;
            EXPECT_FALSE(launch.metadata.contains(key)) << launch.name << key;
            EXPECT_THROW((void)launch.metadata.at(key), std::out_of_range) << launch.name << key;
        }
    }
}

TEST(KernelMetadata, CopiesMovesAndAssignmentsBeforeAndAfterTheLabelIsRead) {
    std::vector<Launch> launches = planned_launches();
    const KernelMetadata map_form{{"label", "a"}, {"rows", "4"}};
    launches.push_back({"map", map_form, {{"label", "a"}, {"rows", "4"}}});
    for (const Launch& launch : launches) {
        KernelMetadata original = launch.metadata;
        KernelMetadata before = original;
        const std::string& label = original.at("label");
        KernelMetadata after = original;
        KernelMetadata moved = std::move(after);
        KernelMetadata assigned{{"x", "y"}};
        assigned = original;
        KernelMetadata move_assigned(KernelMetadata::GemmLaunch::expansion, {.bytes = 8});
        move_assigned = std::move(original);
        for (const KernelMetadata* metadata : {&before, &moved, &assigned, &move_assigned})
            EXPECT_EQ(entries_of(*metadata), launch.entries) << launch.name;
        EXPECT_EQ(label,
                  KernelMetadata::Map(launch.entries.begin(), launch.entries.end())["label"]);
    }
}

// A planner label lives in the store whatever the metadata does, so only the
// map's entries show whether a move keeps them in place: the metadata moved
// from is gone before the label read from it is read again.
TEST(KernelMetadata, AMoveKeepsTheEntriesOfAMapInPlace) {
    for (const bool assign : {false, true}) {
        auto original = std::make_unique<KernelMetadata>(
            KernelMetadata{{"label", "a map's label"}, {"b", "2"}});
        const std::string& label = original->at("label");
        const auto b = original->find("b");
        std::optional<KernelMetadata> moved;
        if (assign) {
            moved.emplace(KernelMetadata{{"x", "y"}});
            *moved = std::move(*original);
        } else {
            moved.emplace(std::move(*original));
        }
        original.reset();
        EXPECT_EQ(&label, &moved->at("label")) << assign;
        EXPECT_EQ(label, "a map's label") << assign;
        EXPECT_EQ(b, moved->find("b")) << assign;
        EXPECT_EQ(entries_of(b, moved->end()), (Entries{{"b", "2"}, {"label", "a map's label"}}))
            << assign;
    }
}

TEST(KernelMetadata, IteratorsAndReferencesOutliveAMoveIntoAGrowingVector) {
    const std::vector<Launch> launches = planned_launches();
    std::vector<KernelCommand> commands(3);
    commands[0].metadata = launches[0].metadata;
    commands[1].metadata = launches[1].metadata;
    commands[2].metadata = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    const auto label = commands[0].metadata.find("label");
    const std::string& rows = commands[1].metadata.at("rows");
    const auto& [first_key, first_value] = *commands[0].metadata.begin();
    const auto b = commands[2].metadata.find("b");
    const std::string& c = commands[2].metadata.at("c");

    const KernelCommand* old = commands.data();
    commands.reserve(100);
    ASSERT_NE(commands.data(), old);
    EXPECT_EQ(label->second, "GEMM block (2, 1) inner block 5");
    EXPECT_EQ(rows, "6");
    EXPECT_EQ(first_key, "block_dimension");
    EXPECT_EQ(first_value, "64");
    EXPECT_EQ(b->second, "2");
    EXPECT_EQ(c, "3");
    // Each iterator walks on to the end of the metadata where it now is.
    EXPECT_EQ(entries_of(label, commands[0].metadata.end()),
              Entries(launches[0].entries.begin() + 3, launches[0].entries.end()));
    EXPECT_EQ(entries_of(b, commands[2].metadata.end()), (Entries{{"b", "2"}, {"c", "3"}}));
}

// Every thread reads every entry of labels no reader has read before, so that
// they write the same entries out at the same time.
TEST(KernelMetadata, SeveralThreadsReadAtOnce) {
    const BlockedGemmPlan plan =
        *plan_blocked_gemm({60, 192, 128, 64, 32, 20, 3, 0xA0000, 0xE8000, GemmDataType::f32()});
    std::vector<const KernelMetadata*> launches;
    for (const Phase& phase : plan.schedule.phases) {
        if (const auto* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands)
                launches.push_back(&command.metadata);
        }
    }
    const KernelMetadata map_form{{"label", "a"}, {"rows", "4"}};
    launches.push_back(&map_form);

    constexpr usize readers = 4;
    std::vector<std::vector<const KernelMetadata::value_type*>> seen(readers);
    std::latch start(readers);
    std::vector<std::thread> threads;
    for (usize reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&, reader] {
            start.arrive_and_wait();
            for (const KernelMetadata* metadata : launches) {
                for (const auto& entry : *metadata)
                    seen[reader].push_back(&entry);
                seen[reader].push_back(&*metadata->find("label"));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // One entry for each, whoever read it first.
    for (usize reader = 1; reader < readers; ++reader)
        EXPECT_EQ(seen[reader], seen[0]);
    const KernelMetadata& multiply = plan.schedule.phases[1].compute()->commands[2].metadata;
    EXPECT_EQ(multiply.at("label"), "GEMM block (1, 0) inner block 0");
    EXPECT_EQ(&multiply.at("label"), &multiply.find("label")->second);
}

TEST(KernelMetadata, SettingAnEntryKeepsWhatWasReadBefore) {
    KernelCommand command = planned_command(multiply_plan(), 53, 1);
    const std::string& label = command.metadata.at("label");
    const std::string& wave = command.metadata.find("wave")->second;
    const auto rows = command.metadata.find("rows");
    const auto end = command.metadata.end();

    command.metadata["label"] = "changed";
    command.metadata["note"] = "x";
    EXPECT_EQ(label, "GEMM block (2, 1) inner block 5");
    EXPECT_EQ(wave, "3");
    EXPECT_EQ(command.metadata.at("label"), "changed");
    EXPECT_EQ(command.metadata.size(), 11u);
    EXPECT_THAT(entries_of(rows, end), ElementsAre(Pair("rows", "20"), Pair("wave", "3")));
    EXPECT_EQ(planned_command(multiply_plan(), 53, 1).metadata.at("label"),
              "GEMM block (2, 1) inner block 5");
}

TEST(KernelMetadata, PlannedAndMapMetadataCompareByEntries) {
    const Launch launch = planned_launches()[0];
    const KernelMetadata& planned = launch.metadata;
    const KernelMetadata::Map map(launch.entries.begin(), launch.entries.end());
    EXPECT_EQ(KernelMetadata(map), planned);
    EXPECT_EQ(planned, KernelMetadata(map));
    EXPECT_NE(planned, planned_command(multiply_plan(), 53, 0).metadata);
    EXPECT_NE(planned, planned_command(copy_plan(), 7, 5).metadata);
    EXPECT_NE(planned, KernelMetadata());

    KernelMetadata changed = planned;
    changed["rows"] = "13";
    EXPECT_NE(changed, planned);
    EXPECT_NE(changed, map);
    changed["rows"] = "20";
    EXPECT_EQ(changed, planned);
}

TEST(KernelMetadata, ACopyIsNotChangedThroughAnother) {
    const KernelMetadata original{{"label", "x"}};
    KernelMetadata copy = original;
    copy["label"] = "y";
    copy["rows"] = "4";
    EXPECT_EQ(original, (KernelMetadata::Map{{"label", "x"}}));
    EXPECT_EQ(copy, (KernelMetadata::Map{{"label", "y"}, {"rows", "4"}}));
    EXPECT_NE(copy, original);
}

// Setting an entry turns planner metadata into a map; an iterator taken
// before walks the entries it had and then stops at the map's end.
TEST(KernelMetadata, AnIteratorTakenBeforeAnEntryIsSetEndsAtTheNewEnd) {
    for (const Launch& launch : planned_launches()) {
        for (usize first = 0; first <= launch.entries.size(); ++first) {
            KernelMetadata metadata = launch.metadata;
            auto entry = first < launch.entries.size() ? metadata.find(launch.entries[first].first)
                                                       : metadata.end();
            metadata["zzz"] = "1";
            Entries walked;
            for (usize steps = 0; entry != metadata.end() && steps <= launch.entries.size();
                 ++entry, ++steps)
                walked.emplace_back(*entry);
            EXPECT_EQ(walked, Entries(launch.entries.begin() + static_cast<std::ptrdiff_t>(first),
                                      launch.entries.end()))
                << launch.name << " " << first;
        }
    }
}

using GemmLaunch = KernelMetadata::GemmLaunch;
using GemmNumbers = KernelMetadata::GemmNumbers;

// Planner metadata given an entry and then moved from: empty.
KernelMetadata moved_from() {
    KernelMetadata metadata(GemmLaunch::multiply, {.rows = 4});
    metadata["note"] = "x";
    KernelMetadata moved = std::move(metadata);
    return metadata;  // NOLINT(bugprone-use-after-move)
}

TEST(KernelMetadata, EqualExactlyWhenTheEntriesAre) {
    const GemmNumbers numbers{.output_block_row = 1,
                              .output_block_column = 2,
                              .row_start = 3,
                              .rows = 5,
                              .block_dimension = 6,
                              .inner_block_dimension = 7,
                              .inner_block = 8,
                              .bytes = 9,
                              .wave = 10};
    const auto with = [&](auto change) {
        GemmNumbers changed = numbers;
        change(changed);
        return changed;
    };
    const GemmNumbers offset_7 = with([](GemmNumbers& n) { n.row_offset = 7; });
    const GemmNumbers offset_8 = with([](GemmNumbers& n) { n.row_offset = 8; });
    const GemmNumbers offset_7_rows_4 = with([](GemmNumbers& n) {
        n.row_offset = 7;
        n.rows = 4;
    });
    const GemmNumbers other_wave = with([](GemmNumbers& n) { n.wave = 11; });
    struct Case {
        const char* name;
        KernelMetadata a;
        KernelMetadata b;
        bool equal;
    };
    const Case cases[] = {
        {"multiply: row_offset unused",
         {GemmLaunch::multiply, offset_7},
         {GemmLaunch::multiply, numbers},
         true},
        {"expansion: all but three unused",
         {GemmLaunch::expansion, numbers},
         {GemmLaunch::expansion, {.inner_block = 8, .bytes = 9, .wave = 10}},
         true},
        {"copy: row_offset in the label",
         {GemmLaunch::copy, offset_7},
         {GemmLaunch::copy, offset_8},
         false},
        {"copy: other rows",
         {GemmLaunch::copy, offset_7},
         {GemmLaunch::copy, offset_7_rows_4},
         false},
        {"multiply: another wave",
         {GemmLaunch::multiply, numbers},
         {GemmLaunch::multiply, other_wave},
         false},
        {"expansion against copy",
         {GemmLaunch::expansion, numbers},
         {GemmLaunch::copy, numbers},
         false},
        {"a kind of no entries", {GemmLaunch{}, numbers}, {}, true},
        {"a kind of no entries against a map", {GemmLaunch{}, numbers}, {{"a", "1"}}, false},
        {"moved from", moved_from(), {}, true},
        {"moved from against a kind of no entries", moved_from(), {GemmLaunch{}, other_wave}, true},
        {"moved from against entries", moved_from(), {GemmLaunch::multiply, numbers}, false},
    };
    for (const Case& c : cases) {
        const KernelMetadata::Map a(c.a.begin(), c.a.end());
        const KernelMetadata::Map b(c.b.begin(), c.b.end());
        ASSERT_EQ(a == b, c.equal) << c.name;
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
        EXPECT_EQ(c.a == KernelMetadata(b), c.equal) << c.name;
        EXPECT_EQ(KernelMetadata(a) == c.b, c.equal) << c.name;
    }
}

// A reader of keys writes no value out, and each value is written out once
// whatever reads it. The numbers are of no other test, so the texts are new.
TEST(KernelMetadata, ValuesAreWrittenOutOnlyWhenReadAndOnceEach) {
    const GemmNumbers numbers{.output_block_row = 911,
                              .output_block_column = 912,
                              .row_start = 913,
                              .row_offset = 914,
                              .rows = 915,
                              .block_dimension = 916,
                              .inner_block_dimension = 917,
                              .inner_block = 918,
                              .bytes = 919,
                              .wave = 920};
    const KernelMetadata multiply(GemmLaunch::multiply, numbers);
    const KernelMetadata copy(GemmLaunch::copy, numbers);
    const KernelMetadata expansion(GemmLaunch::expansion, numbers);
    (void)KernelMetadata(GemmLaunch::expansion, {}).at("label");  // the same for every expansion
    const usize texts = kernel_metadata_store_size().texts;

    std::vector<std::string_view> keys;
    for (const KernelMetadata* metadata : {&multiply, &copy, &expansion}) {
        for (auto entry = metadata->begin(); entry != metadata->end(); ++entry)
            keys.push_back(entry.key());
    }
    EXPECT_EQ(keys.size(), 21u);
    EXPECT_EQ(keys[3], "label");
    EXPECT_EQ(keys.back(), "wave");
    EXPECT_TRUE(multiply == KernelMetadata(GemmLaunch::multiply, numbers));
    EXPECT_EQ(kernel_metadata_store_size().texts, texts);

    // The multiply's ten; of the copy's seven, the two it does not share with
    // the multiply: its label and "bytes", which the multiply calls
    // "output_bytes"; none of the expansion's four.
    EXPECT_EQ(entries_of(multiply).size(), 10u);
    EXPECT_EQ(kernel_metadata_store_size().texts, texts + 10);
    EXPECT_EQ(entries_of(copy).size(), 7u);
    EXPECT_EQ(kernel_metadata_store_size().texts, texts + 12);
    EXPECT_EQ(entries_of(expansion).size(), 4u);
    (void)entries_of(KernelMetadata(GemmLaunch::copy, numbers));
    (void)multiply.at("label");
    EXPECT_EQ(kernel_metadata_store_size().texts, texts + 12);
}

// A static object whose destructor reads planner metadata, made before the
// first read so that it is destroyed after whatever that read makes.
struct ReadsAtExit {
    KernelMetadata metadata{GemmLaunch::copy, {.output_block_row = 3, .rows = 9, .wave = 2}};
    ~ReadsAtExit() {
        const std::string& label = metadata.at("label");
        const KernelMetadata other(GemmLaunch::expansion, {.bytes = 77});
        if (label != "store GEMM block (3, 0) rows 0..9" || other.at("bytes") != "77")
            std::abort();
    }
};

// A child of its own, so that the store is made after the static object.
TEST(KernelMetadataDeathTest, AStaticObjectReadsMetadataAsTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static const ReadsAtExit reader;
            EXPECT_EQ(reader.metadata.at("rows"), "9");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vuq::compiler
