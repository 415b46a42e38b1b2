#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "vuq/compiler/schedule.hpp"

namespace vuq::compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(KernelMetadata, EntriesAreSortedByKeyAndTheFirstOfEqualKeysIsKept) {
    const KernelMetadata metadata(
        KernelMetadata::Entries{{"wave", "1"}, {"label", "a"}, {"bytes", "8"}, {"label", "b"}});
    const KernelMetadata::View view = metadata.view();
    EXPECT_THAT(view, ElementsAre(Pair("bytes", "8"), Pair("label", "a"), Pair("wave", "1")));
    EXPECT_EQ(metadata, (KernelMetadata::Map{{"bytes", "8"}, {"label", "a"}, {"wave", "1"}}));
    EXPECT_EQ(view.at("label"), "a");
    EXPECT_TRUE(view.contains("wave"));
    EXPECT_EQ(view.find("rows"), view.end());
    EXPECT_THROW((void)view.at("rows"), std::out_of_range);
    EXPECT_TRUE(KernelMetadata().view().empty());
}

void write_block(const KernelMetadata::Values& values, KernelMetadata::Entries& entries) {
    entries.emplace_back("label", "block " + std::to_string(values[0]));
    entries.emplace_back("rows", std::to_string(values[1]));
}

TEST(KernelMetadata, DeferredEntriesReadAndCompareLikeStoredOnes) {
    const KernelMetadata deferred = KernelMetadata::deferred(write_block, {7, 12});
    const KernelMetadata stored{{"label", "block 7"}, {"rows", "12"}};
    EXPECT_THAT(deferred.view(), ElementsAre(Pair("label", "block 7"), Pair("rows", "12")));
    EXPECT_EQ(deferred.view().at("rows"), "12");
    EXPECT_EQ(deferred, stored);
    EXPECT_EQ(stored, deferred);
    EXPECT_EQ(deferred, KernelMetadata::deferred(write_block, {7, 12}));
    EXPECT_NE(deferred, KernelMetadata::deferred(write_block, {7, 13}));

    KernelMetadata changed = deferred;
    changed["rows"] = "13";
    EXPECT_EQ(changed, (KernelMetadata::Map{{"label", "block 7"}, {"rows", "13"}}));
    EXPECT_EQ(deferred, stored);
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
