#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vuq/compiler/gemm.hpp"
#include "vuq/compiler/schedule.hpp"

namespace vuq::compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(KernelMetadata, ReadsAsAnOrderedMap) {
    const KernelMetadata metadata{{"wave", "1"}, {"label", "a"}, {"bytes", "8"}, {"label", "b"}};
    EXPECT_THAT(metadata, ElementsAre(Pair("bytes", "8"), Pair("label", "a"), Pair("wave", "1")));
    EXPECT_EQ(metadata, (KernelMetadata::Map{{"bytes", "8"}, {"label", "a"}, {"wave", "1"}}));
    EXPECT_EQ(metadata.at("label"), "a");
    EXPECT_TRUE(metadata.contains("wave"));
    EXPECT_EQ(metadata.find("rows"), metadata.end());
    EXPECT_THROW((void)metadata.at("rows"), std::out_of_range);
    EXPECT_TRUE(KernelMetadata().empty());
}

// Three shards x two column blocks over four tiles: the second wave's
// multiply step on tile 1 computes output block (2, 1).
const BlockedGemmPlan& small_plan() {
    static const BlockedGemmPlan plan =
        *plan_blocked_gemm({36, 64, 128, 64, 64, 12, 4, 0xA0000, 0xE8000, GemmDataType::f32()});
    return plan;
}

const KernelCommand& planned_multiply() {
    return small_plan().schedule.phases[5].compute()->commands.at(1);
}

TEST(KernelMetadata, TextsOfPlannedMetadataLiveAsLongAsItDoes) {
    KernelCommand command = planned_multiply();
    const std::string& label = command.metadata.at("label");
    const std::string& wave = command.metadata.find("wave")->second;
    const std::string& store =
        small_plan().schedule.phases[7].compute()->commands.at(0).metadata.at("label");
    const auto& [first_key, first_value] = *command.metadata.begin();
    const auto rows = command.metadata.find("rows");
    EXPECT_EQ(label, "GEMM block (2, 1) inner block 0");
    EXPECT_EQ(wave, "1");
    EXPECT_EQ(store, "store GEMM block (2, 0) rows 0..12");
    EXPECT_EQ(first_key, "block_dimension");
    EXPECT_EQ(first_value, "64");

    // Setting an entry gives the metadata a map of its own; what was read
    // before stays readable, and the iterator still walks from its entry.
    command.metadata["label"] = "changed";
    command.metadata["note"] = "x";
    EXPECT_EQ(label, "GEMM block (2, 1) inner block 0");
    EXPECT_EQ(command.metadata.at("label"), "changed");
    EXPECT_EQ(wave, "1");
    const std::vector<std::pair<std::string, std::string>> from_rows(rows, command.metadata.end());
    EXPECT_THAT(from_rows, ElementsAre(Pair("rows", "12"), Pair("wave", "1")));
    EXPECT_EQ(planned_multiply().metadata.at("label"), "GEMM block (2, 1) inner block 0");
}

TEST(KernelMetadata, PlannedAndMapMetadataCompareByEntries) {
    const KernelMetadata& planned = planned_multiply().metadata;
    const KernelMetadata::Map entries(planned.begin(), planned.end());
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(planned, entries);
    EXPECT_EQ(KernelMetadata(entries), planned);
    EXPECT_EQ(planned, KernelMetadata(entries));
    EXPECT_NE(planned, small_plan().schedule.phases[5].compute()->commands.at(0).metadata);

    KernelMetadata changed = planned;
    changed["rows"] = "13";
    EXPECT_NE(changed, planned);
    EXPECT_NE(changed, entries);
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
