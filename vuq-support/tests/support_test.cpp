/*
 * Tests the support library's building blocks with edge values: checked arithmetic that gives
 * nothing on overflow, division by zero or an out-of-range cast; little-endian loads and stores;
 * hex text; UTF-8 validation and decoding of the first character; reading a descriptor to its end
 * under a byte limit; and zero-filled buffers. The read tests make their own sources (a memory
 * file, a directory, /dev/zero, a pipe), and UniqueFd closes each one at the end of its test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>

#include "vuq/support/checked.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/read_all.hpp"
#include "vuq/support/unique_fd.hpp"
#include "vuq/support/utf8.hpp"
#include "vuq/support/zeroed_bytes.hpp"

namespace vuq {
namespace {

TEST(Checked, OverflowBecomesNothing) {
    EXPECT_EQ(checked_add<u32>(0xFFFFFFFF, 1), std::nullopt);
    EXPECT_EQ(checked_add<u32>(0xFFFFFFFE, 1), 0xFFFFFFFFu);
    EXPECT_EQ(checked_sub<u32>(0, 1), std::nullopt);
    EXPECT_EQ(checked_mul<u32>(0x10000, 0x10000), std::nullopt);
    EXPECT_EQ(checked_div<u32>(5, 0), std::nullopt);
    // INT32_MIN / -1 would be 2^31, one past INT32_MAX, so the result is nothing.
    EXPECT_EQ(checked_div<i32>(INT32_MIN, -1), std::nullopt);
    EXPECT_EQ(checked_cast<u16>(65536), std::nullopt);
    EXPECT_EQ(checked_cast<u32>(-1), std::nullopt);
    // 0x4C001 rounded up to a multiple of 16 is 0x4C010. 0xFFFFFFF1 would round up to 0x100000000,
    // which does not fit in a u32, and an alignment of 0 gives nothing.
    EXPECT_EQ(checked_align_up<u32>(0x4C001, 16), 0x4C010u);
    EXPECT_EQ(checked_align_up<u32>(0xFFFFFFF1, 16), std::nullopt);
    EXPECT_EQ(checked_align_up<u32>(7, 0), std::nullopt);
}

TEST(LittleEndian, RoundTrips) {
    std::array<u8, 12> b{};
    // The low byte is stored first, so b[0] gets 0x00 and b[3] gets 0x43. The 64-bit value starts
    // at b[4] with its lowest byte, 0x08.
    store_le32(b, 0, 0x43A00000);
    store_le64(b, 4, 0x0102030405060708);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[3], 0x43);
    EXPECT_EQ(b[4], 0x08);
    EXPECT_EQ(load_le32(b, 0), 0x43A00000u);
    EXPECT_EQ(load_le64(b, 4), 0x0102030405060708u);
    // This reads b[2]=0xA0 and b[3]=0x43 across the middle of the stored word, giving 0x43A0.
    EXPECT_EQ(load_le16(b, 2), 0x43A0);
    const u32 words[] = {0x41800003, 0x43A00000};
    EXPECT_EQ(words_to_le_bytes(words),
              (std::vector<u8>{0x03, 0x00, 0x80, 0x41, 0x00, 0x00, 0xA0, 0x43}));
}

TEST(Hex, Text) {
    const u8 bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(hex_bytes(bytes), "00ab0f");
    // Leading zeros are dropped, yet zero still prints as one digit.
    EXPECT_EQ(hex_address(0x4FFFC), "0x4fffc");
    EXPECT_EQ(hex_address(0), "0x0");
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

TEST(Utf8, DecodesTheFirstCharacter) {
    const struct {
        std::string_view bytes;
        std::optional<std::pair<u32, usize>> expected;
    } cases[] = {
        {"a\xff", std::pair<u32, usize>{'a', 1}},
        {"\xc3\xa9x", std::pair<u32, usize>{0xE9, 2}},
        {"\xe2\x82\xac", std::pair<u32, usize>{0x20AC, 3}},
        {"\xf0\x9f\x98\x80", std::pair<u32, usize>{0x1F600, 4}},
        {"", std::nullopt},
        {"\xc0\x80", std::nullopt},
        {"\xe2\x82", std::nullopt},
    };
    for (const auto& c : cases) {
        // The optional character is mapped to a (code point, length) pair so it compares directly
        // with the expected value. On a mismatch, the bytes are printed.
        const auto decoded = decode_utf8(c.bytes).transform([](Utf8Character character) {
            return std::pair(character.code_point, character.length);
        });
        EXPECT_EQ(decoded, c.expected) << c.bytes;
    }
}

TEST(ReadAll, ReadsToTheEndOrGivesTheReadsErrno) {
    // More than one read's worth, from the file's start to its end.
    const UniqueFd file(::memfd_create("read-all", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    std::vector<u8> written(100'000);
    for (usize i = 0; i < written.size(); ++i)
        written[i] = static_cast<u8>(i * 7);
    ASSERT_EQ(::write(file.get(), written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    // The write left the offset at the end. read_all reads from the current position, so the
    // offset goes back to 0.
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    const auto bytes = read_all(file.get(), written.size());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, written);
    // What is left after the position counts against the limit.
    ASSERT_EQ(::lseek(file.get(), 1, SEEK_SET), 1);
    EXPECT_EQ(read_all(file.get(), written.size() - 1)->size(), written.size() - 1);
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    // From offset 0, the 100000 bytes exceed the limit of 99999.
    EXPECT_EQ(read_all(file.get(), written.size() - 1), std::unexpected(EFBIG));

    const UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    // read on a directory fails with EISDIR, and read_all hands that errno back.
    EXPECT_EQ(read_all(directory.get(), 1), std::unexpected(EISDIR));
}

TEST(ReadAll, StopsAtTheLimitOnASourceWithoutAnEnd) {
    // An endless device: one byte past the limit ends the reading.
    const UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    // /dev/zero never ends, so only the limit can stop the reading.
    EXPECT_EQ(read_all(zero.get(), 1'000'000), std::unexpected(EFBIG));

    // A pipe whose writer stays open: exactly the limit is still read whole
    // only once the writer closes, one byte more fails without waiting.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const std::vector<u8> some(1000, 0x5A);
    ASSERT_EQ(::write(writer.get(), some.data(), some.size()), 1000);
    // With the writer still open, the 1000th buffered byte already passes the limit of 999, so the
    // call fails without waiting for an end.
    EXPECT_EQ(read_all(reader.get(), 999), std::unexpected(EFBIG));
    ASSERT_EQ(::write(writer.get(), some.data(), some.size()), 1000);
    // Closing the writer gives end-of-file. The test expects the pipe to now hold just the second
    // 1000 bytes.
    writer.reset();
    EXPECT_EQ(read_all(reader.get(), 1000)->size(), 1000u);
}

TEST(ZeroedBytes, AreZeroOrNothingWhenTheyCannotBeHad) {
    EXPECT_EQ(zeroed_bytes(3), (std::vector<u8>{0, 0, 0}));
    EXPECT_EQ(zeroed_bytes(0), std::vector<u8>());
    // A size of 2^64-1 cannot be allocated, and this gives nothing instead of throwing.
    EXPECT_EQ(zeroed_bytes(~u64{0}), std::nullopt);
}

}  // namespace
}  // namespace vuq
