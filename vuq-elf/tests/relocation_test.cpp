/*
 * Checks apply_relocation, which writes a value into the field of a relocation type at a byte
 * offset of an image. Some types measure the value from a base address. Unknown types, values the
 * field cannot hold and fields outside the image are refused with Link errors. A parameterized
 * table pins each listed type's encoding and limits on an 8-byte image with the field at offset 0.
 * The plain tests fix the order of the checks and the bounds arithmetic.
 */
#include "vuq/elf/relocation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vuq/support/le.hpp"

namespace vuq::elf {
namespace {

// label names each generated test through PrintTo and the instantiation's name generator, so
// labels must be unique and valid test-name text.
struct Case {
    const char* label;
    u32 type;
    u64 value;
    u32 base;
    u32 initial_word;
    // The word at offset 0 afterwards, or the error text.
    std::optional<u32> word;
    const char* error = "";
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

class RelocationVectors : public ::testing::TestWithParam<Case> {};

TEST_P(RelocationVectors, WritesTheFieldOrRefuses) {
    const Case& c = GetParam();
    std::vector<u8> image(8, 0);
    store_le32(image, 0, c.initial_word);
    // A sentinel after the field exposes any write wider than four bytes.
    store_le32(image, 4, 0xDEAD'BEEF);
    const std::vector<u8> before = image;
    auto result = apply_relocation(image, 0, c.type, c.value, c.base);
    if (c.word) {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(load_le32(image, 0), *c.word);
        EXPECT_EQ(load_le32(image, 4), 0xDEAD'BEEFu);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
        EXPECT_EQ(result.error().message(), c.error);
        // A refused relocation leaves every byte as it was.
        EXPECT_EQ(image, before);
    }
}

// Base for the base-relative types 6 and 9: 0x4C018 is 8 bytes above it and encodes as 8 / 4 = 2,
// while 0x4C012 leaves remainder 2 and is refused.
constexpr u32 b0 = 0x4C010;

// Worked values: imm20 keeps the top 12 bits, so 0xABCDEF01 becomes 0xABC12345. target18 stores
// 0xFFFFC >> 2 = 0x3FFFF. 0x100000 >> 2 = 0x40000 is one past 18 bits, and the error shows that
// scaled value, while misalignment shows the raw one. target19 ORs 0x4C040 >> 2 = 0x13010 under
// 0x18A00000. by8 gives 0x4C048 / 8 = 0x9809, and by32 gives 0x1FFFE0 / 32 = 0xFFFF. split
// measures (0x60010 - b0) / 4 = 0x5000, and 0x8C010 gives 0x10000, one past 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Types, RelocationVectors,
    ::testing::Values(
        Case{"byte", 1, 0xAB, 0, 0x1111'1111, 0x1111'11AB},
        Case{"byte_too_big", 1, 0x100, 0, 0, std::nullopt,
             "unrepresentable relocation type 1 value 0x100"},
        Case{"half_max", 2, 0xFFFF, 0, 0x1234'0000, 0x1234'FFFF},
        Case{"half_too_big", 2, 0x10000, 0, 0, std::nullopt,
             "unrepresentable relocation type 2 value 0x10000"},
        Case{"imm20", 3, 0x12345, 0, 0xABCD'EF01, 0xABC1'2345},
        Case{"imm20_too_big", 3, 0x100000, 0, 0, std::nullopt,
             "unrepresentable relocation type 3 value 0x100000"},
        Case{"word", 4, 0xFFFF'FFFF, 0, 0, 0xFFFF'FFFF},
        Case{"word_too_big", 4, u64{1} << 32, 0, 0, std::nullopt,
             "unrepresentable relocation type 4 value 0x100000000"},
        Case{"base_half", 6, 0x4C018, b0, 0xAAAA'0000, 0xAAAA'0002},
        Case{"base_half_misaligned", 6, 0x4C012, b0, 0, std::nullopt,
             "unrepresentable relocation type 6 value 0x2"},
        Case{"base_half_below", 6, 0x4C00C, b0, 0, std::nullopt,
             "unrepresentable relocation type 6 value 0x4c00c"},
        Case{"target18", 7, 0xFFFFC, 0, 0xFFFF'FFFF, 0xFFFF'FFFF},
        Case{"target18_clears", 7, 0xFFFFC, 0, 0xFFFC'0000, 0xFFFF'FFFF},
        Case{"target18_too_far", 7, 0x100000, 0, 0, std::nullopt,
             "unrepresentable relocation type 7 value 0x40000"},
        Case{"target18_misaligned", 7, 0x4C042, 0, 0, std::nullopt,
             "unrepresentable relocation type 7 value 0x4c042"},
        Case{"target19", 8, 0x4C040, 0, 0x18A0'0000, 0x18A1'3010},
        Case{"split", 9, 0x60010, b0, 0x1234'5678, 0x1235'5000},
        Case{"split_too_far", 9, 0x8C010, b0, 0, std::nullopt,
             "unrepresentable relocation type 9 value 0x10000"},
        Case{"split_misaligned", 9, 0x4C012, b0, 0, std::nullopt,
             "unrepresentable relocation type 9 value 0x4c012"},
        Case{"by8", 14, 0x4C048, 0, 0, 0x9809},
        Case{"by8_too_big", 14, 0x80000, 0, 0, std::nullopt,
             "unrepresentable relocation type 14 value 0x10000"},
        Case{"by16_misaligned", 15, 0x18, 0, 0, std::nullopt,
             "unrepresentable relocation type 15 value 0x18"},
        Case{"by32", 16, 0x1FFFE0, 0, 0, 0xFFFF},
        Case{"imm21", 17, 0x1FFFFF, 0, 0xFFE0'0000, 0xFFFF'FFFF},
        Case{"imm21_too_big", 17, 0x200000, 0, 0, std::nullopt,
             "unrepresentable relocation type 17 value 0x200000"},
        Case{"none", 0, 0x1234, 0, 0x5555'5555, 0x5555'5555},
        Case{"unknown10", 10, 0, 0, 0, std::nullopt, "unknown Kestrine relocation 10"},
        Case{"unknown12", 12, 0, 0, 0, std::nullopt, "unknown Kestrine relocation 12"},
        Case{"unknown18", 18, 0, 0, 0, std::nullopt, "unknown Kestrine relocation 18"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// Type 5 writes all 64 bits little-endian, so no value is too large.
TEST(Relocation, DoublewordStoresAnyValue) {
    std::vector<u8> image(8, 0);
    ASSERT_TRUE(apply_relocation(image, 0, 5, 0x0123'4567'89AB'CDEF, 0).has_value());
    EXPECT_EQ(load_le64(image, 0), 0x0123'4567'89AB'CDEFu);
}

// Offset 5 leaves 3 bytes for a 4-byte word. When the value also exceeds 32 bits, the value error
// is reported, and neither failure writes.
TEST(Relocation, ValueChecksComeBeforeTheBoundsTest) {
    std::vector<u8> image(8, 0);
    auto outside = apply_relocation(image, 5, 4, 1, 0);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().display(), "link error: relocation outside section");
    auto too_big = apply_relocation(image, 5, 4, u64{1} << 32, 0);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().message(), "unrepresentable relocation type 4 value 0x100000000");
    EXPECT_EQ(image, std::vector<u8>(8, 0));
}

TEST(Relocation, ByteAtTheImageEndIsUnrepresentable) {
    std::vector<u8> image(8, 0);
    auto r = apply_relocation(image, 8, 1, 7, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unrepresentable relocation type 1 value 0x7");
}

// Type 0 succeeds without looking at the offset or the image.
TEST(Relocation, NoneIgnoresEvenAFarOffset) {
    std::vector<u8> image(4, 0);
    EXPECT_TRUE(apply_relocation(image, u64{1} << 40, 0, 0, 0).has_value());
}

// Offset 3 leaves one byte, too few for the fields of types 2, 3, 8 and 17; type 5 needs 8 bytes
// but gets only 4 from offset 0.
TEST(Relocation, FieldsOutsideTheImageAreRefused) {
    for (u32 type : {2u, 3u, 5u, 8u, 17u}) {
        std::vector<u8> image(4, 0);
        auto r = apply_relocation(image, type == 5 ? 0 : 3, type, 0, 0);
        ASSERT_FALSE(r.has_value()) << type;
        EXPECT_EQ(r.error().message(), "relocation outside section") << type;
    }
    std::vector<u8> image(4, 0);
    // ~0 - 1 plus a 4-byte field wraps past zero in u64 arithmetic, yet must still count as
    // outside.
    auto huge = apply_relocation(image, ~u64{0} - 1, 4, 0, 0);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), "relocation outside section");
}

}  // namespace
}  // namespace vuq::elf
