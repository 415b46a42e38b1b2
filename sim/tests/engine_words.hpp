#pragma once

// Hand encoders of tile instruction words and small program builders for the
// engine and card tests: the card's tests build their words themselves rather
// than through the system's encoders.

#include <algorithm>
#include <vector>

#include "engine/route.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim::words {

constexpr u32 ld32(u32 d, u32 b, u32 x, u32 off) {
    return 0x01000000 | b << 20 | d << 16 | x << 12 | off;
}
constexpr u32 st32(u32 s, u32 b, u32 x, u32 off) {
    return 0x4F000000 | b << 20 | s << 16 | x << 12 | off;
}
constexpr u32 mcopy(u32 d, u32 s, u32 n) {
    return 0x0A000000 | s << 20 | d << 16 | n << 12;
}
constexpr u32 ampinit(u32 c, u32 a, u32 b, u32 k) {
    return 0x0C000000 | c << 20 | a << 16 | b << 12 | k << 8;
}
constexpr u32 ampacc(u32 c, u32 a, u32 b, u32 k) {
    return ampinit(c, a, b, k) | 1;
}
constexpr u32 brz(u32 r, u32 target) {
    return 0x13000000 | r << 20 | target >> 2;
}
constexpr u32 brnz(u32 r, u32 target) {
    return 0x14000000 | r << 20 | target >> 2;
}
constexpr u32 call(u32 r, u32 target) {
    return 0x18000000 | r << 20 | target >> 2;
}
constexpr u32 setzi(u32 r, u32 imm) {
    return 0x19000000 | r << 20 | imm;
}
constexpr u32 add(u32 d, u32 s, i32 imm) {
    return 0x22000000 | s << 20 | d << 16 | (static_cast<u32>(imm) & 0xFFFF);
}
constexpr u32 andi(u32 d, u32 s, u32 imm) {
    return 0x23000000 | s << 20 | d << 16 | imm;
}
constexpr u32 shli(u32 d, u32 s, u32 sh) {
    return 0x25000000 | s << 20 | d << 16 | sh;
}
constexpr u32 shri(u32 d, u32 s, u32 sh) {
    return 0x26000000 | s << 20 | d << 16 | sh;
}
constexpr u32 delay(u32 n) {
    return 0x40A00000 | n;
}
constexpr u32 sans(u32 sel) {
    return 0x40C00000 | sel;
}
constexpr u32 get(u32 d, u32 special) {
    return 0x41000000 | d << 16 | special;
}
constexpr u32 sync(u32 sel) {
    return 0x41800000 | sel;
}
constexpr u32 trap(u32 code) {
    return 0x42000000 | code;
}
constexpr u32 br(u32 r) {
    return 0x43000000 | r << 20;
}
constexpr u32 put(u32 special, u32 r) {
    return 0x43008000 | r << 20 | special;
}
constexpr u32 pic(u32 a, u32 word_address) {
    return 0x60000000 | a << 19 | word_address;
}
constexpr u32 xpic(u32 a, u32 mux) {
    return 0x64000000 | a << 14 | mux;
}
constexpr u32 send(u32 n, u32 dir, u32 word_address) {
    return 0x78000000 | (n - 1) << 21 | word_address << 3 | dir;
}
constexpr u32 sendoff(u32 n, u32 dir, u32 off) {
    return 0x70000000 | ((n - 1) & 0x3F) << 21 | ((n - 1) >> 6) << 14 | off << 3 | dir;
}

inline constexpr u32 kCode = 0x4c010;

// A zero-filled, lenient engine on two threads with a small budget, for
// programs that stop within a few hundred instructions.
inline EngineOptions small_options() {
    EngineOptions o;
    o.threads = 2;
    o.fill = 0;
    o.strict = false;
    o.instruction_budget = 1'000'000;
    return o;
}

// A timed program under construction, with its epoch cycle.
struct Row {
    std::vector<u32> words;
    i64 cycle = 0;

    // Waits until epoch cycle `to` (nothing when already there).
    Row& pad(i64 to) {
        if (to > cycle) {
            words.push_back(delay(static_cast<u32>(to - cycle - 1)));
            cycle = to;
        }
        return *this;
    }

    // Sends `count` words from byte address `address`, word 0 at epoch cycle
    // `start`, as one send and send-offs.
    Row& send_at(i64 start, u32 count, u32 dir, u32 address) {
        pad(start);
        const u32 first = std::min<u32>(count, 64);
        words.push_back(send(first, dir, address / 4));
        for (u32 done = first; done < count;) {
            const u32 n = std::min<u32>(count - done, 4096);
            words.push_back(sendoff(n, dir, 0));
            done += n;
        }
        cycle += count;
        return *this;
    }

    // Receives `count` words of tile s whose word 0 reaches d's mux at epoch
    // cycle `rc`, written from byte address `address` on.
    Row& receive(u32 s, u32 d, i64 rc, u32 count, u32 address) {
        const i64 rp = route::receiver_phase(d);
        words.push_back(xpic(static_cast<u32>(rc - cycle), s));
        cycle = rc + 1;
        const i64 pic_at = rc + 52 + rp;
        const i64 close_at = rc + count;
        if (close_at < pic_at) {
            words.push_back(xpic(static_cast<u32>(close_at - cycle), 1600));
            cycle = close_at + 1;
            words.push_back(pic(static_cast<u32>(pic_at - cycle), address / 4));
            cycle = pic_at + 1;
        } else {
            words.push_back(pic(static_cast<u32>(pic_at - cycle), address / 4));
            cycle = pic_at + 1;
            words.push_back(xpic(static_cast<u32>(close_at - cycle), 1600));
            cycle = close_at + 1;
        }
        return *this;
    }
};

// Loads `program` at kCode on `tile`.
inline void load(Engine& engine, u32 tile, const std::vector<u32>& program, u32 at = kCode) {
    for (usize i = 0; i < program.size(); ++i)
        engine.write_word(tile, at + static_cast<u32>(4 * i), program[i]);
}

// `sync 3`, the row, `trap 0`: one epoch on its own.
inline std::vector<u32> epoch_program(const Row& row) {
    std::vector<u32> program{sync(3)};
    program.insert(program.end(), row.words.begin(), row.words.end());
    program.push_back(trap(0));
    return program;
}

// Two epochs in a row, each opened by its own barrier.
inline std::vector<u32> epoch_program(const Row& first, const Row& second) {
    std::vector<u32> program = epoch_program(first);
    program.back() = sync(3);
    program.insert(program.end(), second.words.begin(), second.words.end());
    program.push_back(trap(0));
    return program;
}

}  // namespace vuq::sim::words
