#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
        // The label read before the original moved is the moved-to one's.
        EXPECT_EQ(label,
                  KernelMetadata::Map(launch.entries.begin(), launch.entries.end())["label"]);
        EXPECT_EQ(&label, &move_assigned.at("label")) << launch.name;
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

}  // namespace
}  // namespace vuq::compiler
