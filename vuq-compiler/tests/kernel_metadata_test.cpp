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
    EXPECT_THAT(metadata, ElementsAre(Pair("bytes", "8"), Pair("label", "a"), Pair("wave", "1")));
    EXPECT_EQ(metadata, (KernelMetadata::Map{{"bytes", "8"}, {"label", "a"}, {"wave", "1"}}));
    EXPECT_EQ(metadata.at("label"), "a");
    EXPECT_TRUE(metadata.contains("wave"));
    EXPECT_EQ(metadata.find("rows"), metadata.end());
    EXPECT_THROW((void)metadata.at("rows"), std::out_of_range);
    EXPECT_TRUE(KernelMetadata().empty());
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
