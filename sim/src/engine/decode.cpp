// The decode table: masks and match values in the order the card tries them.
#include "vuq/sim/decode.hpp"

namespace vuq::sim {

namespace {

// Decodes a 32-bit instruction word into an Instruction by scanning a mask and match table, then
// pulling out register and immediate fields per opcode; it also maps opcodes to and from their
// names. op_name indexes kNames by the Op value and op_from_name casts an index back to Op, so
// kNames must follow the enumerator order. decode takes the first row whose masked bits equal its
// match value, so the order of rows matters wherever masks overlap.
constexpr std::array<std::string_view, kOpCount> kNames = {
    "ld32", "mcopy", "ampinit", "ampacc", "brz",   "brnz", "call",    "setzi",
    "add",  "andi",  "shli",    "shri",   "delay", "sans", "get",     "sync",
    "trap", "br",    "put",     "st32",   "pic",   "xpic", "sendoff", "send",
};

// One decode rule: a word matches when (word & mask) == match, and the bits outside mask are
// operand fields.
struct Row {
    u32 mask;
    u32 match;
    Op op;
};

// Rows are tried top to bottom. Ampinit and Ampacc share a mask and differ only in bit 0 of the
// match. The Pic and Xpic masks cover just the top six bits, so their low 26 bits are all
// operands.
constexpr std::array<Row, kOpCount> kTable = {{
    {0xFF000000, 0x01000000, Op::Ld32},    {0xFF000FFF, 0x0A000000, Op::Mcopy},
    {0xFF0000FF, 0x0C000000, Op::Ampinit}, {0xFF0000FF, 0x0C000001, Op::Ampacc},
    {0xFF080000, 0x13000000, Op::Brz},     {0xFF080000, 0x14000000, Op::Brnz},
    {0xFF080000, 0x18000000, Op::Call},    {0xFF000000, 0x19000000, Op::Setzi},
    {0xFF000000, 0x22000000, Op::Add},     {0xFF000000, 0x23000000, Op::Andi},
    {0xFF00FFE0, 0x25000000, Op::Shli},    {0xFF00FFE0, 0x26000000, Op::Shri},
    {0xFFF80000, 0x40A00000, Op::Delay},   {0xFFFFFF00, 0x40C00000, Op::Sans},
    {0xFFF0FF00, 0x41000000, Op::Get},     {0xFFFFFF00, 0x41800000, Op::Sync},
    {0xFFFFFFF0, 0x42000000, Op::Trap},    {0xFF0FFFFF, 0x43000000, Op::Br},
    {0xFF0FFF00, 0x43008000, Op::Put},     {0xFF000000, 0x4F000000, Op::St32},
    {0xFC000000, 0x60000000, Op::Pic},     {0xFC000000, 0x64000000, Op::Xpic},
    {0xF8100000, 0x70000000, Op::Sendoff}, {0xF8000000, 0x78000000, Op::Send},
}};

// Extracts the 4-bit register number at bit position shift; for example field4(0x00A30000, 16) is
// 3 and field4(0x00A30000, 20) is 0xA.
constexpr u8 field4(u32 word, unsigned shift) {
    return static_cast<u8>((word >> shift) & 0xF);
}

}  // namespace

std::string_view op_name(Op op) {
    return kNames[static_cast<usize>(op)];
}

// This is a linear search that returns the first Op whose name matches, or nullopt when none does.
std::optional<Op> op_from_name(std::string_view name) {
    for (usize i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name)
            return static_cast<Op>(i);
    }
    return std::nullopt;
}

std::optional<Instruction> decode(u32 w) {
    const Row* row = nullptr;
    for (const Row& candidate : kTable) {
        if ((w & candidate.mask) == candidate.match) {
            row = &candidate;
            break;
        }
    }
    // A word that matches no row is invalid, and execute turns that into an invalid-instruction
    // fault.
    if (row == nullptr)
        return std::nullopt;
    Instruction in;
    in.op = row->op;
    switch (row->op) {
        case Op::Ld32:
        case Op::St32:
            in.reg = {field4(w, 16), field4(w, 20), field4(w, 12), 0};
            in.imm[0] = w & 0xFFF;
            break;
        case Op::Mcopy:
            in.reg = {field4(w, 16), field4(w, 20), field4(w, 12), 0};
            break;
        case Op::Ampinit:
        case Op::Ampacc:
            in.reg = {field4(w, 20), field4(w, 16), field4(w, 12), field4(w, 8)};
            break;
        case Op::Brz:
        case Op::Brnz:
        case Op::Call:
            in.reg[0] = field4(w, 20);
            // The target is a 19-bit word index scaled to a byte address; for example low bits
            // 0x100 give target 0x400.
            in.imm[0] = (w & 0x7FFFF) << 2;
            break;
        case Op::Setzi:
            in.reg[0] = field4(w, 20);
            in.imm[0] = w & 0xFFFFF;
            break;
        case Op::Add:
            in.reg = {field4(w, 16), field4(w, 20), 0, 0};
            // Sign-extends the low 16 bits, so 0xFFFF becomes 0xFFFFFFFF and adding it to a
            // register subtracts 1 with 32-bit wrap-around.
            in.imm[0] = static_cast<u32>(static_cast<i32>(static_cast<i16>(w & 0xFFFF)));
            break;
        case Op::Andi:
            in.reg = {field4(w, 16), field4(w, 20), 0, 0};
            in.imm[0] = w & 0xFFFF;
            break;
        case Op::Shli:
        case Op::Shri:
            in.reg = {field4(w, 16), field4(w, 20), 0, 0};
            in.imm[0] = w & 0x1F;
            break;
        case Op::Delay:
            in.imm[0] = w & 0x7FFFF;
            break;
        case Op::Sans:
        case Op::Sync:
            in.imm[0] = w & 0xFF;
            break;
        case Op::Get:
            in.reg[0] = field4(w, 16);
            in.imm[0] = w & 0xFF;
            break;
        case Op::Trap:
            in.imm[0] = w & 0xF;
            break;
        case Op::Br:
            in.reg[0] = field4(w, 20);
            break;
        case Op::Put:
            in.reg[0] = field4(w, 20);
            in.imm[0] = w & 0xFF;
            break;
        case Op::Pic:
            // imm[0] comes from bits 19..25 and is later added to the cycle count, imm[1] is bit
            // 18, which execute requires to be zero, and imm[2] is the low 18 bits.
            in.imm = {(w >> 19) & 0x7F, (w >> 18) & 1, w & 0x3FFFF};
            break;
        case Op::Xpic:
            in.imm = {(w >> 14) & 0xFFF, (w >> 13) & 1, w & 0x1FFF};
            break;
        case Op::Sendoff:
            // The count is 12 bits split across bits 21..26 (low six) and 14..19 (high six), plus
            // one, so it ranges 1..4096; for example both parts zero give 1. imm[1] is bits 0..2
            // and imm[2] is an 11-bit offset taken from bit 3.
            in.imm = {(((w >> 21) & 0x3F) | ((w >> 14) & 0x3F) << 6) + 1, w & 7, (w >> 3) & 0x7FF};
            break;
        case Op::Send:
            // The count is bits 21..26 plus one (1..64), and the 18-bit field from bit 3 is the
            // word address of the first word sent.
            in.imm = {((w >> 21) & 0x3F) + 1, w & 7, (w >> 3) & 0x3FFFF};
            break;
    }
    return in;
}

}  // namespace vuq::sim
