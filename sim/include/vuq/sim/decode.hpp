#pragma once

// The card's own reading of tile instruction words: one 32-bit little-endian
// word per instruction, matched against the masks of the decode table in
// sim/README.md, in table order. The table here is independent of the
// system's encoders, so that a wrong encoder shows up as a wrong decode.

#include <array>
#include <optional>
#include <string_view>

#include "vuq/support/types.hpp"

namespace vuq::sim {

enum class Op : u8 {
    Ld32,     // ld32 mD, mB, mX, off        reg {D, B, X}     imm {off (words)}
    Mcopy,    // mcopy mD, mS, mN             reg {D, S, N}
    Ampinit,  // ampinit mC, mA, mB, mK       reg {C, A, B, K}
    Ampacc,   // ampacc mC, mA, mB, mK        reg {C, A, B, K}
    Brz,      // brz mR, target               reg {R}           imm {target byte address}
    Brnz,     // brnz mR, target              reg {R}           imm {target byte address}
    Call,     // call mR, target              reg {R}           imm {target byte address}
    Setzi,    // setzi mR, imm                reg {R}           imm {value}
    Add,      // add mD, mS, imm              reg {D, S}        imm {sign-extended value}
    Andi,     // andi mD, mS, imm             reg {D, S}        imm {value}
    Shli,     // shli mD, mS, sh              reg {D, S}        imm {sh}
    Shri,     // shri mD, mS, sh              reg {D, S}        imm {sh}
    Delay,    // delay n                                        imm {n}
    Sans,     // sans sel                                       imm {sel}
    Get,      // get mD, special              reg {D}           imm {special}
    Sync,     // sync sel                                       imm {sel}
    Trap,     // trap code                                      imm {code}
    Br,       // br mR                        reg {R}
    Put,      // put special, mR              reg {R}           imm {special}
    St32,     // st32 mS, mB, mX, off         reg {S, B, X}     imm {off (words)}
    Pic,      // pic a, b, c                                    imm {a, b, c (word address)}
    Xpic,     // xpic a, b, c                                   imm {a, b, c (mux value)}
    Sendoff,  // sendoff n, dir, off                            imm {n, dir, off (words)}
    Send,     // send n, dir, base                              imm {n, dir, base (word address)}
};

inline constexpr usize kOpCount = 24;

// The assembler mnemonic: "ld32", "mcopy", ..., "sendoff", "send".
std::string_view op_name(Op op);
// The op of a mnemonic, if any.
std::optional<Op> op_from_name(std::string_view name);

// A decoded word. Register and immediate fields are in the order the assembler
// writes the operands (see the comments of `Op`); unused entries are 0.
struct Instruction {
    Op op{};
    std::array<u8, 4> reg{};
    std::array<u32, 3> imm{};

    bool operator==(const Instruction&) const = default;
};

// The instruction of a word, or nothing for an invalid word (0 and 0xFFFFFFFF
// among them).
std::optional<Instruction> decode(u32 word);

}  // namespace vuq::sim
