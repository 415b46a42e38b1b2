// Every instruction of the device assembly language, assembled by the SDK's
// `qubc` and read back by the card's own decoder: the two tables are written
// apart, so a field in the wrong bits or a colliding opcode shows up here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/sim/decode.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim {
namespace {

// One instruction as `qubc` takes it, and the Instruction the card's decoder must give for it;
// registers and immediates are listed apart, each in source order, so `put 167, m15` expects reg
// {15} and imm {167}.
struct LanguageCase {
    const char* source;
    Instruction decoded;
};

// Two's-complement negation in u32: minus(1) is 0xFFFFFFFF and minus(32768) is 0xFFFF8000, the
// sign-extended immediates expected for negative `add` operands.
constexpr u32 minus(u32 v) {
    return ~v + 1;
}

// Each instruction with small operands and with every field at its largest
// (or most negative) value, so that each bit slice is checked at both ends.
const std::vector<LanguageCase>& cases() {
    // Built once; the position of each case is its index into `assembled_words()` and its test
    // parameter, so the order must stay the same for both.
    static const std::vector<LanguageCase> table{
        {"ld32 m0, m15, m1, 0", {Op::Ld32, {0, 15, 1}, {0}}},
        {"ld32 m15, m14, m13, 4095", {Op::Ld32, {15, 14, 13}, {4095}}},
        {"st32 m2, m11, m15, 1", {Op::St32, {2, 11, 15}, {1}}},
        {"st32 m15, m14, m13, 4095", {Op::St32, {15, 14, 13}, {4095}}},
        {"mcopy m0, m6, m7", {Op::Mcopy, {0, 6, 7}, {}}},
        {"mcopy m15, m14, m13", {Op::Mcopy, {15, 14, 13}, {}}},
        {"ampinit m2, m3, m4, m5", {Op::Ampinit, {2, 3, 4, 5}, {}}},
        {"ampinit m15, m14, m13, m12", {Op::Ampinit, {15, 14, 13, 12}, {}}},
        {"ampacc m2, m3, m4, m5", {Op::Ampacc, {2, 3, 4, 5}, {}}},
        {"ampacc m15, m0, m1, m14", {Op::Ampacc, {15, 0, 1, 14}, {}}},
        {"brz m0, 0x5c024", {Op::Brz, {0}, {0x5c024}}},
        {"brz m15, 0x1FFFFC", {Op::Brz, {15}, {0x1FFFFC}}},
        {"brnz m13, 0x60010", {Op::Brnz, {13}, {0x60010}}},
        {"brnz m15, 0x1FFFFC", {Op::Brnz, {15}, {0x1FFFFC}}},
        {"call m7, 0x60004", {Op::Call, {7}, {0x60004}}},
        {"call m15, 0x1FFFFC", {Op::Call, {15}, {0x1FFFFC}}},
        {"setzi m8, 1600", {Op::Setzi, {8}, {1600}}},
        {"setzi m15, 0xFFFFF", {Op::Setzi, {15}, {0xFFFFF}}},
        {"add m11, m2, 256", {Op::Add, {11, 2}, {256}}},
        {"add m13, m13, -1", {Op::Add, {13, 13}, {minus(1)}}},
        {"add m15, m14, 32767", {Op::Add, {15, 14}, {32767}}},
        {"add m15, m14, -32768", {Op::Add, {15, 14}, {minus(32768)}}},
        {"andi m0, m8, 1", {Op::Andi, {0, 8}, {1}}},
        {"andi m15, m14, 0xFFFF", {Op::Andi, {15, 14}, {0xFFFF}}},
        {"shli m5, m5, 9", {Op::Shli, {5, 5}, {9}}},
        {"shli m15, m14, 31", {Op::Shli, {15, 14}, {31}}},
        {"shri m7, m5, 24", {Op::Shri, {7, 5}, {24}}},
        {"shri m15, m14, 31", {Op::Shri, {15, 14}, {31}}},
        {"delay 139", {Op::Delay, {}, {139}}},
        {"delay 0x7FFFF", {Op::Delay, {}, {0x7FFFF}}},
        {"sans 0", {Op::Sans, {}, {0}}},
        {"sans 1", {Op::Sans, {}, {1}}},
        {"get m0, 0x60", {Op::Get, {0}, {0x60}}},
        {"get m15, 0xA7", {Op::Get, {15}, {0xA7}}},
        {"sync 3", {Op::Sync, {}, {3}}},
        {"sync 15", {Op::Sync, {}, {15}}},
        {"trap 0", {Op::Trap, {}, {0}}},
        {"trap 15", {Op::Trap, {}, {15}}},
        {"br m10", {Op::Br, {10}, {}}},
        {"br m15", {Op::Br, {15}, {}}},
        {"put 167, m15", {Op::Put, {15}, {167}}},
        {"put 0x70, m0", {Op::Put, {0}, {0x70}}},
        {"pic 51, 0, 0x14000", {Op::Pic, {}, {51, 0, 0x14000}}},
        {"pic 127, 0, 0x3FFFF", {Op::Pic, {}, {127, 0, 0x3FFFF}}},
        {"xpic 112, 0, 0", {Op::Xpic, {}, {112, 0, 0}}},
        {"xpic 4095, 0, 1600", {Op::Xpic, {}, {4095, 0, 1600}}},
        {"sendoff 2816, 1, 0", {Op::Sendoff, {}, {2816, 1, 0}}},
        {"sendoff 4096, 3, 0x7FF", {Op::Sendoff, {}, {4096, 3, 0x7FF}}},
        {"send 64, 3, 0x28B40", {Op::Send, {}, {64, 3, 0x28B40}}},
        {"send 1, 2, 0x3FFFF", {Op::Send, {}, {1, 2, 0x3FFFF}}},
    };
    return table;
}

// A file that cannot be opened yields an empty vector, which `container_object` then rejects as
// shorter than its header.
std::vector<u8> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ELF object of a `.gp` container: the magic "QUBGP\0\1\0", a record
// count, then records of a tag, a length and the bytes.
std::optional<std::vector<u8>> container_object(std::span<const u8> gp) {
    // The explicit length keeps the embedded NUL bytes in the 8-byte magic.
    constexpr std::string_view magic{"QUBGP\0\1\0", 8};
    // The header is 12 bytes: the magic and a 32-bit record count.
    if (gp.size() < 12 || !std::equal(magic.begin(), magic.end(), gp.begin()))
        return std::nullopt;
    const u32 records = load_le32(gp, 8);
    usize at = 12;
    // Stops once fewer than 8 bytes remain for a tag and length, even if the count promises more
    // records.
    for (u32 i = 0; i < records && gp.size() - at >= 8; ++i) {
        const u32 length = load_le32(gp, at + 4);
        // The record body must fit in what remains; otherwise the whole container is refused.
        if (gp.size() - at - 8 < length)
            return std::nullopt;
        // The first record tagged "OBJ\0" is returned; any other tag is skipped by its length.
        if (std::equal(gp.begin() + at, gp.begin() + at + 4, "OBJ\0"))
            return std::vector<u8>(gp.begin() + at + 8, gp.begin() + at + 8 + length);
        at += 8 + length;
    }
    return std::nullopt;
}

// The bytes of the named section of a 32-bit little-endian ELF object.
std::optional<std::vector<u8>> section_bytes(std::span<const u8> elf, std::string_view name) {
    // 52 bytes is the size of an ELF32 file header.
    if (elf.size() < 52)
        return std::nullopt;
    // The section header table offset, entry size, entry count and string-table index, at their
    // ELF32 positions.
    const u32 table = load_le32(elf, 0x20);
    const u16 entry = load_le16(elf, 0x2E);
    const u16 count = load_le16(elf, 0x30);
    const u16 names = load_le16(elf, 0x32);
    // Offsets are computed in usize so that index times entry size cannot wrap in 16 bits.
    const auto header = [&](u16 i) { return usize{table} + usize{i} * entry; };
    // Entries smaller than 40 bytes cannot hold a section header, and the check on header(count)
    // puts every later header read inside the object.
    if (entry < 40 || names >= count || header(count) > elf.size())
        return std::nullopt;
    // Section offset at +16, name offset at +0 and size at +20 of each header.
    const u32 names_offset = load_le32(elf, header(names) + 16);
    for (u16 i = 0; i < count; ++i) {
        const usize at = names_offset + usize{load_le32(elf, header(i))};
        const u32 offset = load_le32(elf, header(i) + 16);
        const u32 size = load_le32(elf, header(i) + 20);
        // A section whose name or body lies outside the object is skipped, not treated as an
        // error.
        if (at + name.size() + 1 > elf.size() || usize{offset} + size > elf.size())
            continue;
        // Section names are matched as NUL-terminated strings, and the first match wins.
        if (std::string_view(reinterpret_cast<const char*>(elf.data()) + at) == name)
            return std::vector<u8>(elf.begin() + offset, elf.begin() + offset + size);
    }
    return std::nullopt;
}

// The words of all cases, assembled in one `qubc` run.
const std::vector<u32>& assembled_words() {
    // `qubc` runs only on the first call; if it fails, the empty vector stays for every later
    // caller.
    static const std::vector<u32> words = [] {
        // The process id in the name keeps test processes running at the same time out of each
        // other's files.
        const std::filesystem::path directory =
            std::filesystem::temp_directory_path() /
            ("vuq-sim-device-language-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        // One case per line in one section, so word i is case i, provided each case assembles to
        // exactly one 4-byte word.
        std::string source = ".section .text.language\n";
        for (const LanguageCase& c : cases())
            source += std::string("    ") + c.source + "\n";
        std::ofstream(directory / "language.S") << source;
        // Paths are single-quoted so that spaces in them survive the shell.
        const std::string command = std::string("'") + VUQ_TEST_SDK_ROOT +
                                    "/bin/qubc' --target vuq21 '" +
                                    (directory / "language.S").string() + "' -o '" +
                                    (directory / "language.gp").string() + "'";
        std::vector<u32> out;
        // A nonzero exit leaves `out` empty: the count test fails, and each per-case test fails
        // its index check.
        if (std::system(command.c_str()) == 0) {
            const auto object = container_object(read_file(directory / "language.gp"));
            const auto text = object ? section_bytes(*object, ".text.language") : std::nullopt;
            // Trailing bytes short of a whole word are dropped.
            for (usize at = 0; text && at + 4 <= text->size(); at += 4)
                out.push_back(load_le32(*text, at));
        }
        // The temporary directory is removed whether or not assembly succeeded.
        std::filesystem::remove_all(directory);
        return out;
    }();
    return words;
}

// A count mismatch means some case assembled to more or fewer than one word, which shifts every
// later index.
TEST(DeviceLanguage, QubcAssemblesEveryCase) {
    EXPECT_EQ(assembled_words().size(), cases().size());
}

// The parameter is an index into `cases()`.
class AssembledWord : public testing::TestWithParam<usize> {};

TEST_P(AssembledWord, DecodesAsAssembled) {
    const LanguageCase& c = cases()[GetParam()];
    // Stops before indexing past the assembled words when `qubc` gave fewer of them.
    ASSERT_LT(GetParam(), assembled_words().size()) << "qubc did not assemble " << c.source;
    const u32 word = assembled_words()[GetParam()];
    const std::optional<Instruction> decoded = decode(word);
    ASSERT_TRUE(decoded.has_value())
        << c.source << " assembles to invalid word 0x" << std::hex << word;
    // Ops are compared by name so that a failure prints mnemonics rather than enum values.
    EXPECT_EQ(op_name(decoded->op), op_name(c.decoded.op)) << c.source;
    EXPECT_EQ(decoded->reg, c.decoded.reg) << c.source;
    EXPECT_EQ(decoded->imm, c.decoded.imm) << c.source;
}

// Tests are named by mnemonic and index, such as `ld32_0` to `send_49`; the index keeps the name
// unique because each mnemonic appears twice.
INSTANTIATE_TEST_SUITE_P(DeviceLanguage, AssembledWord, testing::Range(usize{0}, cases().size()),
                         [](const testing::TestParamInfo<usize>& info) {
                             std::string name = cases()[info.param].source;
                             name =
                                 name.substr(0, name.find(' ')) + "_" + std::to_string(info.param);
                             return name;
                         });

// The language and the card name the same instructions: every op the card
// decodes has a case here under the mnemonic the assembler takes.
TEST(DeviceLanguage, CoversEveryInstructionOfTheCard) {
    // A set, because each mnemonic has two or more cases.
    std::set<std::string_view> mnemonics;
    for (const LanguageCase& c : cases()) {
        const std::string_view source = c.source;
        const std::string_view mnemonic = source.substr(0, source.find(' '));
        mnemonics.insert(mnemonic);
        // The assembler's mnemonic must map by name to the op the case expects.
        EXPECT_EQ(op_from_name(mnemonic), c.decoded.op) << mnemonic;
    }
    // Every op the card defines must appear among the mnemonics.
    for (usize i = 0; i < kOpCount; ++i)
        EXPECT_TRUE(mnemonics.contains(op_name(static_cast<Op>(i)))) << op_name(static_cast<Op>(i));
    // With every op present, an equal size means the cases use no mnemonic the card lacks.
    EXPECT_EQ(mnemonics.size(), kOpCount);
}

}  // namespace
}  // namespace vuq::sim
