/*
 * Checks that parse_config_table turns address-value lines into ConfigRecords in order, and that
 * config_image packs them as an 8-byte signature, a little-endian record count at offset 8, then 8
 * bytes per record from offset 12.
 */
#include <gtest/gtest.h>

#include "vuq/sim/config_image.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim {
namespace {

TEST(CardConfigImage, TableLinesBecomeRecordsInOrder) {
    // Comments, blank lines, leading blanks, tabs, a CRLF ending, decimal values and a last line
    // with no newline are all accepted.
    const auto records = parse_config_table(
        "# comment\n"
        "\n"
        "0x1000 0x56514331  # signature\n"
        "  0x1004\t1472\r\n"
        "0x302C 0x17\n"
        "0x7FFFC 4294967295");
    ASSERT_TRUE(records.has_value()) << records.error().message;
    EXPECT_EQ(*records,
              (std::vector<ConfigRecord>{
                  {0x1000, 0x56514331}, {0x1004, 1472}, {0x302C, 0x17}, {0x7FFFC, 0xFFFFFFFF}}));
    const auto image = config_image(*records);
    // Four records take 12 + 4 × 8 = 44 bytes, and the fourth record's address sits at 12 + 3 × 8
    // = 36.
    ASSERT_EQ(image.size(), 12u + 8 * 4);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 8), std::string("VUQCFG1\0", 8));
    EXPECT_EQ(load_le32(image, 8), 4u);
    EXPECT_EQ(load_le32(image, 12), 0x1000u);
    EXPECT_EQ(load_le32(image, 16), 0x56514331u);
    EXPECT_EQ(load_le32(image, 36), 0x7FFFCu);
}

TEST(CardConfigImage, AnEmptyTableIsTheTwelveByteImage) {
    const auto records = parse_config_table("# nothing\n");
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(config_image(*records).size(), 12u);
}

TEST(CardConfigImage, FaultsNameTheirLine) {
    struct Case {
        const char* text;
        usize line;
    };
    // Each line number counts from 1 with blank lines included, as the third case shows.
    for (const Case& c : {
             Case{"0x1000", 1},
             Case{"0x1000 1\n0x1002 1", 2},
             Case{"0x80000 1", 1},
             Case{"\n\n0x1000 0x100000000", 3},
             Case{"0x1000 12 13", 1},
             Case{"0x1000 -1", 1},
             Case{"x1000 1", 1},
         }) {
        const auto records = parse_config_table(c.text);
        ASSERT_FALSE(records.has_value()) << c.text;
        EXPECT_EQ(records.error().line, c.line) << c.text;
    }
}

}  // namespace
}  // namespace vuq::sim
