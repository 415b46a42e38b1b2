// The interpreter and the coordinator. Tiles run in rounds: every runnable
// tile runs on the pool until it must wait; between rounds the coordinator
// completes internal barrier generations, resolves exchange epochs and (when
// the host acknowledges) completes host points, always from complete
// information and in tile order, so the outcome never depends on threads.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "engine/internal.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim {

using namespace detail;

// Gives a readable label for each CheckKind, used in log fields and in the reason text of
// strict-mode faults. The trailing return covers values outside the enumerators.
std::string_view check_kind_name(CheckKind kind) {
    switch (kind) {
        case CheckKind::LostWord:
            return "lost word";
        case CheckKind::EmptyListen:
            return "empty listen";
        case CheckKind::CaptureGap:
            return "capture gap";
        case CheckKind::StaleMux:
            return "stale mux";
        case CheckKind::PointerMoved:
            return "pointer moved mid-stream";
        case CheckKind::UnusedPic:
            return "unused PIC";
        case CheckKind::Direction:
            return "direction";
        case CheckKind::Window:
            return "window";
        case CheckKind::LateWrite:
            return "late write";
        case CheckKind::OverlappingWrites:
            return "overlapping writes";
        case CheckKind::Horizon:
            return "horizon";
        case CheckKind::Causality:
            return "causality";
        case CheckKind::HostRequest:
            return "host request";
        case CheckKind::HostPacket:
            return "host packet";
        case CheckKind::HostInterval:
            return "host interval";
        case CheckKind::HostConflict:
            return "host conflict";
        case CheckKind::Budget:
            return "instruction budget";
    }
    return "unknown";
}

// Gives a readable label for each WaitKind, with a fallback for values outside the enumerators.
std::string_view wait_kind_name(WaitKind kind) {
    switch (kind) {
        case WaitKind::Inactive:
            return "inactive";
        case WaitKind::Bootloader:
            return "bootloader";
        case WaitKind::Runnable:
            return "runnable";
        case WaitKind::Barrier:
            return "barrier";
        case WaitKind::HostPoint:
            return "host point";
        case WaitKind::Drain:
            return "drain";
        case WaitKind::Stopped:
            return "stopped";
        case WaitKind::Faulted:
            return "faulted";
        case WaitKind::Trapped:
            return "trapped";
        case WaitKind::Hung:
            return "hung";
    }
    return "unknown";
}

namespace detail {

namespace {

// This is the log target passed to every VUQ_WARN in this file.
constexpr const char* kTarget = "vuq_sim";

// Decoded words by value: a word decodes the same wherever it lies, so the
// cache never needs invalidating when code is written.
struct CacheEntry {
    // The full word is kept so that a hit can be confirmed, because many words hash to the same
    // slot.
    u32 word = 0;
    // Tells an empty slot apart from one holding word 0.
    bool filled = false;
    // Records whether decode succeeded, so invalid words are cached too and are not decoded again.
    bool valid = false;
    Instruction in;
};
// 4096 is 2^12, which matches the 12 bits the hash below keeps.
constexpr usize kCacheSize = 4096;

// A direct-mapped cache per thread: the 32-bit product is shifted right by 20, so the index is its
// top 12 bits and always below 4096. A colliding word overwrites the slot. Because the cache is
// thread_local, pool workers need no locking, and the returned entry can be replaced by a later
// call on the same thread that maps to the same slot.
const Instruction* decode_cached(u32 word) {
    thread_local std::array<CacheEntry, kCacheSize> cache{};
    CacheEntry& e = cache[(word * 0x9E3779B1u) >> 20];
    if (!e.filled || e.word != word) {
        const auto in = decode(word);
        e.word = word;
        e.filled = true;
        e.valid = in.has_value();
        if (in)
            e.in = *in;
    }
    return e.valid ? &e.in : nullptr;
}

// These ops may run inside an exchange region; any other op ends the region before it executes
// (see execute).
constexpr bool is_timed(Op op) {
    return op == Op::Delay || op == Op::Pic || op == Op::Xpic || op == Op::Send ||
           op == Op::Sendoff;
}

// A fetch must be word aligned, inside SRAM, and outside the interleaved range, which is where amp
// accumulators are required to lie.
constexpr bool pc_ok(u32 pc) {
    return pc % 4 == 0 && pc >= kSramBegin && pc < kSramEnd &&
           !(pc >= kInterleavedBegin && pc < kInterleavedEnd);
}

// Data accesses need word alignment and the whole span inside SRAM.
constexpr bool data_ok(u64 address, u64 bytes) {
    return address % 4 == 0 && in_sram(address, bytes);
}

// A request of 0 means use the hardware concurrency, falling back to 1 when the library reports it
// as unknown (0).
unsigned thread_count(unsigned requested) {
    if (requested != 0)
        return requested;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

// Formats with a 0x prefix; for example hex(255) is "0xff".
std::string hex(u64 v) {
    return fmt::format("{:#x}", v);
}

}  // namespace

// Gives each pool thread its own Arrivals so that workers tally host-point arrivals without
// sharing. Tile ids are set before reset, which keeps them.
Machine::Machine(EngineOptions o)
    : options(o),
      tiles(kTileCount),
      pool(thread_count(o.threads)),
      generations(kGenerationRing),
      points(kPointRing),
      arrivals(pool.threads()),
      point_waiters(),
      point_host_active() {
    for (u32 i = 0; i < kTileCount; ++i)
        tiles[i].id = i;
    reset(o.fill);
}

// Returns every tile and the coordinator to their initial state, with SRAM filled with fill. Tiles
// become unstarted, so started_count restarts at zero and each tile needs Engine::start again
// before it counts toward barriers or host points.
void Machine::reset(u32 fill) {
    options.fill = fill;
    for (Tile& t : tiles) {
        const u32 id = t.id;
        t.sram.reset(fill);
        t.ctx = {};
        t.started = false;
        t.bootloader = false;
        t.cycle = 0;
        t.wait = Wait::None;
        t.wait_at = 0;
        t.g = 0;
        t.h = 0;
        t.imux = kMuxClosed;
        t.rp.reset();
        t.sp = 0;
        t.hrc = 0;
        t.exstat = 0;
        t.excnt = 0;
        t.debug_data = 0;
        t.in_region = false;
        t.log.clear();
        t.request_pending = false;
        t.stream = {};
        t.port_free = 0;
        t.last_delivery = 0;
        t.delivered = false;
        t.host_records.clear();
        t.withhold_points = false;
        t.no_completion_trap = false;
        t.completion_value.reset();
        t.has_last_store = false;
        t.executed = 0;
        t.new_faults.clear();
        t.new_checks.clear();
        t.id = id;
    }
    started_count = 0;
    generations_completed = 0;
    points_completed = 0;
    clock = 0;
    for (auto& s : generations) {
        s.count = 0;
        s.max_cycle = 0;
    }
    for (auto& s : points) {
        s.count = 0;
        s.max_cycle = 0;
    }
    point_waiters.clear();
    point_host_active.clear();
    pending_epochs.clear();
    ready.clear();
    ring_full = 0;
    faults.clear();
    checks.clear();
}

// Records a lock-free arrival at a barrier slot. It first raises max_cycle to at least cycle with
// a compare-exchange loop: a failed exchange reloads seen, and the loop stops once seen is already
// at or above cycle. Only then is the arrival counted. For example, arrivals at cycles 120 and
// then 90 leave max_cycle at 120 and count at 2.
void Machine::contribute(SyncSlot& slot, u64 cycle) {
    u64 seen = slot.max_cycle.load(std::memory_order_relaxed);
    while (seen < cycle &&
           !slot.max_cycle.compare_exchange_weak(seen, cycle, std::memory_order_relaxed)) {
    }
    slot.count.fetch_add(1, std::memory_order_acq_rel);
}

// Folds each worker's private host-point tallies for points lo..hi into the shared ring slots,
// then zeroes them and resets the range to empty (lo at its maximum, hi at 0). run_to_quiescence
// calls it after the round's execute calls have returned, which is why plain relaxed loads and
// stores are used instead of read-modify-write.
void Machine::merge_arrivals() {
    for (Arrivals& a : arrivals) {
        for (u64 p = a.lo; p <= a.hi && a.lo <= a.hi; ++p) {
            const usize i = p % kPointRing;
            if (a.count[i] == 0)
                continue;
            SyncSlot& slot = points[i];
            slot.count.store(slot.count.load(std::memory_order_relaxed) + a.count[i],
                             std::memory_order_relaxed);
            slot.max_cycle.store(
                std::max(slot.max_cycle.load(std::memory_order_relaxed), a.max_cycle[i]),
                std::memory_order_relaxed);
            a.count[i] = 0;
            a.max_cycle[i] = 0;
        }
        a.lo = std::numeric_limits<u64>::max();
        a.hi = 0;
    }
}

// Stops context 0 with the given exception and queues the FaultRecord in the tile's own list,
// which flush later moves to the machine, so workers never touch the shared list. An open region
// is closed and its end recorded relative to the region base, so that its epoch can still be
// resolved.
void Machine::fault(Tile& t, u8 exception, std::string reason, u32 word) {
    Context& c = t.ctx[0];
    c.state = kStateStopped;
    c.exception = exception;
    c.faulted = true;
    t.new_faults.push_back(FaultRecord{t.id, 0, c.pc, word, exception, std::move(reason)});
    if (t.in_region) {
        t.in_region = false;
        t.log.end = static_cast<i64>(t.cycle - t.region_base);
    }
    t.wait = Wait::None;
}

// Leaves the exchange region. Only a participant, meaning a tile that issued a PIC, XPIC or send
// inside it, records its end and waits on the epoch; a non-participant continues at once.
void Machine::end_region(Tile& t) {
    t.in_region = false;
    if (t.log.participant) {
        t.log.end = static_cast<i64>(t.cycle - t.region_base);
        t.wait = Wait::EpochEnd;
        t.wait_at = t.region_epoch;
    }
}

namespace {

// Returns false for any special not listed, and execute turns that into an invalid-op fault. The
// 64-bit cycle count is read as separate low and high halves. The context special always reads 0
// because only context 0 executes here.
bool read_special(const Tile& t, u32 special, u32& value) {
    const Context& c = t.ctx[0];
    switch (special) {
        case kSpecialPc:
            value = c.pc;
            return true;
        case kSpecialStatus:
            value = c.status();
            return true;
        case kSpecialCycleLow:
            value = static_cast<u32>(t.cycle);
            return true;
        case kSpecialCycleHigh:
            value = static_cast<u32>(t.cycle >> 32);
            return true;
        case kSpecialTile:
            value = t.id;
            return true;
        case kSpecialContext:
            value = 0;
            return true;
        case kSpecialDebugData:
            value = t.debug_data;
            return true;
        case kSpecialImux:
            value = t.imux;
            return true;
        case kSpecialExstat:
            value = t.exstat;
            return true;
        case kSpecialHrc:
            value = static_cast<u32>(t.hrc);
            return true;
        case kSpecialExcnt:
            value = t.excnt;
            return true;
        default:
            return false;
    }
}

// Only these specials are writable. imux keeps its low 13 bits; for example 0x12345 is stored as
// 0x0345.
bool write_special(Tile& t, u32 special, u32 value) {
    switch (special) {
        case kSpecialDebugData:
            t.debug_data = value;
            return true;
        case kSpecialImux:
            t.imux = value & 0x1FFF;
            return true;
        case kSpecialExstat:
            t.exstat = value;
            return true;
        case kSpecialHrc:
            t.hrc = value;
            return true;
        case kSpecialExcnt:
            t.excnt = value;
            return true;
        default:
            return false;
    }
}

// The host port range is half-open: kHostPortEnd itself is not a host port.
bool is_host_port(u32 mux) {
    return mux >= kHostPortBegin && mux < kHostPortEnd;
}

}  // namespace

namespace {

// These are the exact encodings that skip_follower_phases matches in memory. kBrnzM2 and kSetziM10
// carry no target or value; those fields are checked separately.
constexpr u32 kSync1 = 0x41800001;
constexpr u32 kReturn = 0x43A00000;     // br m10
constexpr u32 kCountDown = 0x2222FFFF;  // add m2, m2, -1
constexpr u32 kBrnzM2 = 0x14200000;     // brnz m2, (target)
constexpr u32 kSetziM10 = 0x19A00000;   // setzi m10, (value)
constexpr u32 kBrM3 = 0x43300000;       // br m3

}  // namespace

// A follower phase program (`sans 1; sync 1; br m10`) run n times by the
// repeat loop (`setzi m10, R; br m3` / R: `add m2, m2, -1; brnz m2, loop`):
// every iteration but the last passes two host points and takes 7 cycles and
// instructions, changing nothing else. Those are done here at once; the last
// iteration runs as usual.
void Machine::skip_follower_phases(Tile& t, Arrivals& arrived, u64 limit) {
    auto& m = t.ctx[0].m;
    const u32 pc = t.ctx[0].pc;
    // At least two iterations must remain, because the last one runs normally, and m3 must equal
    // pc, since the loop re-enters the phase program through br m3.
    if (m[2] < 2 || m[3] != pc)
        return;
    const u32 ret = m[10];
    // Checks the two words after the sans and the count-down at the return address; any difference
    // leaves the whole loop to the interpreter.
    if (!data_ok(pc, 12) || !data_ok(ret, 8) || t.sram.load(pc + 4) != kSync1 ||
        t.sram.load(pc + 8) != kReturn || t.sram.load(ret) != kCountDown)
        return;
    const u32 branch = t.sram.load(ret + 4);
    if ((branch & 0xFFF80000) != kBrnzM2)
        return;
    // The brnz target is decoded as decode() does it: a 19-bit word index times 4.
    const u32 loop = (branch & 0x7FFFF) << 2;
    // The setzi must load exactly ret, which also means ret must fit the 20-bit immediate.
    if (!data_ok(loop, 8) || t.sram.load(loop) != (kSetziM10 | ret) || ret > 0xFFFFF ||
        t.sram.load(loop + 4) != kBrM3)
        return;
    // m2 - 1 iterations are candidates, which keeps the last one for the interpreter.
    u64 n = m[2] - 1;
    // room counts the ring slots still free from t.h onward. Each skipped iteration uses two, and
    // two are kept for the current sans 1. For example, room 10 allows (10 - 2) / 2 = 4
    // iterations, and a room below 4 allows none.
    const u64 room = points_completed + kPointRing - t.h;  // points the ring still takes
    n = std::min(n, room >= 4 ? (room - 2) / 2 : 0);
    // Limits the skip so the tile's instruction count stays within limit at 7 per iteration; for
    // example limit 100 with 80 executed allows 2.
    n = std::min(n, (limit - std::min(limit, t.executed)) / 7);
    for (u64 i = 0; i < n; ++i) {
        arrived.add(t.h, t.cycle);
        arrived.add(t.h + 1, t.cycle);
        t.h += 2;
        t.cycle += 7;
    }
    // Because n is at most m2 - 1, m2 stays at 1 or more for the iteration that remains.
    m[2] -= static_cast<u32>(n);
    t.executed += 7 * n;
}

// Runs context 0 of tile t until it blocks, faults, traps or reaches limit executed instructions.
// Each case sets the next pc and adds its cycle cost. An instruction that blocks leaves pc on
// itself: release later adds 4, while a RingFull wait uncounts it so that it reruns. The scratch
// buffers are thread_local because this runs on pool workers.
void Machine::execute(Tile& t, u64 limit) {
    Context& c = t.ctx[0];
    auto& m = c.m;
    thread_local std::vector<u32> words;
    thread_local std::vector<float> fa, fb, fc;
    while (t.executed < limit) {
        const u32 pc = c.pc;
        if (!pc_ok(pc)) {
            fault_formatted(t, kExceptionInvalidPc, 0, "fetch from {}", hex(pc));
            return;
        }
        const u32 word = t.sram.load(pc);
        const Instruction* in = decode_cached(word);
        if (in == nullptr) {
            fault_formatted(t, kExceptionInvalidInstr, word, "invalid instruction {:#010x}", word);
            return;
        }
        // A non-timed op ends the exchange region first. If the tile is a participant it must wait
        // for its epoch, so the op is neither counted nor executed now, and it runs after the
        // wait.
        if (t.in_region && !is_timed(in->op)) {
            end_region(t);
            if (t.wait != Wait::None)
                return;
        }
        ++t.executed;
        const auto& r = in->reg;
        const auto& imm = in->imm;
        switch (in->op) {
            case Op::Ld32:
            case Op::St32: {
                // The effective address is base plus index plus 4 times the 12-bit word offset,
                // wrapping in 32 bits.
                const u32 ea = m[r[1]] + m[r[2]] + 4 * imm[0];
                if (!data_ok(ea, 4)) {
                    fault_formatted(t, kExceptionInvalidAddr, word, "{} at {}", op_name(in->op),
                                    hex(ea));
                    return;
                }
                if (in->op == Op::Ld32) {
                    m[r[0]] = t.sram.load(ea);
                } else {
                    // Keeps the last store's address and the word it replaced, so that a later
                    // Trap can undo it or overwrite it (see no_completion_trap and
                    // completion_value).
                    t.has_last_store = true;
                    t.last_store_address = ea;
                    t.last_store_old = t.sram.load(ea);
                    t.sram.store(ea, m[r[0]]);
                }
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            }
            case Op::Setzi:
                m[r[0]] = imm[0];
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            case Op::Add:
                m[r[0]] = m[r[1]] + imm[0];
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            case Op::Andi:
                m[r[0]] = m[r[1]] & imm[0];
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            case Op::Shli:
                m[r[0]] = m[r[1]] << imm[0];
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            case Op::Shri:
                m[r[0]] = m[r[1]] >> imm[0];
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            case Op::Br:
                c.pc = m[r[0]];
                t.cycle += 1;
                break;
            case Op::Call:
                // The link register receives the return address, which a later br through that
                // register uses.
                m[r[0]] = pc + 4;
                c.pc = imm[0];
                t.cycle += 1;
                break;
            case Op::Brz:
                c.pc = m[r[0]] == 0 ? imm[0] : pc + 4;
                t.cycle += 1;
                break;
            case Op::Brnz:
                c.pc = m[r[0]] != 0 ? imm[0] : pc + 4;
                t.cycle += 1;
                break;
            case Op::Get: {
                u32 value = 0;
                if (!read_special(t, imm[0], value)) {
                    fault_formatted(t, kExceptionInvalidOp, word, "get of special {}", hex(imm[0]));
                    return;
                }
                m[r[0]] = value;
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            }
            case Op::Put:
                if (!write_special(t, imm[0], m[r[0]])) {
                    fault_formatted(t, kExceptionInvalidOp, word, "put of special {}", hex(imm[0]));
                    return;
                }
                c.pc = pc + 4;
                t.cycle += 1;
                break;
            case Op::Trap:
                t.cycle += 1;
                // With no_completion_trap set, the trap is swallowed: the last store is undone and
                // the tile hangs instead of reporting a trap.
                if (t.no_completion_trap) {
                    if (t.has_last_store)
                        t.sram.store(t.last_store_address, t.last_store_old);
                    t.wait = Wait::Hung;
                    return;
                }
                // When completion_value is set, it replaces the value the last store wrote before
                // the trap is reported.
                if (t.completion_value && t.has_last_store)
                    t.sram.store(t.last_store_address, *t.completion_value);
                c.state = kStateTrapped;
                c.trap_code = static_cast<u8>(imm[0]);
                return;
            case Op::Mcopy: {
                const u32 n = m[r[2]];
                const u32 dst = m[r[0]];
                const u32 src = m[r[1]];
                if (!data_ok(src, u64{n} * 4) || !data_ok(dst, u64{n} * 4)) {
                    // An empty copy is allowed even from invalid addresses.
                    if (n != 0) {
                        fault_formatted(t, kExceptionInvalidAddr, word,
                                        "mcopy of {} words from {} to {}", n, hex(src), hex(dst));
                        return;
                    }
                }
                if (n != 0) {
                    words.resize(n);
                    // All source words are read before any is written, so overlapping ranges copy
                    // as if through a buffer.
                    t.sram.read_words(src, words.data(), n);
                    t.sram.write_words(dst, words.data(), n);
                }
                c.pc = pc + 4;
                // The cost is 2 cycles plus one per two words, rounded up; for example 5 words
                // cost 2 + 3 = 5.
                t.cycle += 2 + (u64{n} + 1) / 2;
                break;
            }
            case Op::Ampinit:
            case Op::Ampacc: {
                // The fourth register encodes the shape; for example the value 0x010203 gives 3
                // rows, 16 inner and 16 columns.
                const auto shape = amp_shape(m[r[3]]);
                if (!shape) {
                    fault_formatted(t, kExceptionInvalidOp, word, "amp shape {}", hex(m[r[3]]));
                    return;
                }
                const u32 ca = m[r[0]], aa = m[r[1]], ba = m[r[2]];
                // These are byte sizes of f32 matrices: C is rows by columns, A rows by inner, B
                // inner by columns. A 3x16x16 shape gives 192, 192 and 1024 bytes.
                const u64 cb = u64{shape->rows} * shape->columns * 4;
                const u64 ab = u64{shape->rows} * shape->inner * 4;
                const u64 bb = u64{shape->inner} * shape->columns * 4;
                if (!data_ok(ca, cb) || !data_ok(aa, ab) || !data_ok(ba, bb)) {
                    fault(t, kExceptionInvalidAddr, "amp operand outside memory", word);
                    return;
                }
                const auto overlaps = [](u64 x, u64 xn, u64 y, u64 yn) {
                    return x < y + yn && y < x + xn;
                };
                // The accumulator must lie wholly inside the interleaved range and must not
                // overlap either input; the two inputs may overlap each other.
                if (ca < kInterleavedBegin || ca + cb > kInterleavedEnd ||
                    overlaps(ca, cb, aa, ab) || overlaps(ca, cb, ba, bb)) {
                    fault(t, kExceptionInvalidOp, "amp accumulator placement", word);
                    return;
                }
                fa.resize(ab / 4);
                fb.resize(bb / 4);
                fc.resize(cb / 4);
                t.sram.read_bytes(aa, reinterpret_cast<u8*>(fa.data()), static_cast<u32>(ab));
                t.sram.read_bytes(ba, reinterpret_cast<u8*>(fb.data()), static_cast<u32>(bb));
                const bool accumulate = in->op == Op::Ampacc;
                // Ampinit ignores the old contents of C, so C is read only for Ampacc.
                if (accumulate)
                    t.sram.read_bytes(ca, reinterpret_cast<u8*>(fc.data()), static_cast<u32>(cb));
                amp_multiply(*shape, fa.data(), fb.data(), fc.data(), accumulate);
                t.sram.write_bytes(ca, reinterpret_cast<const u8*>(fc.data()),
                                   static_cast<u32>(cb));
                c.pc = pc + 4;
                // The cost is 16 cycles plus one per 16 multiply-adds, rounded up; 3x16x16 = 768
                // gives 16 + 48 = 64.
                t.cycle += 16 + (u64{shape->rows} * shape->inner * shape->columns + 15) / 16;
                break;
            }
            case Op::Sync:
            case Op::Sans: {
                const u32 sel = imm[0];
                const bool sync = in->op == Op::Sync;
                // sync 0 waits while hrc is nonzero. Otherwise it completes at one past the last
                // delivery when that is later than the next cycle; for example cycle 10 with last
                // delivery 20 moves to 21.
                if (sync && sel == 0) {
                    if (t.hrc != 0) {
                        t.wait = Wait::Drain;
                        t.wait_at = static_cast<u64>(t.hrc);
                        return;
                    }
                    const u64 landed = t.delivered ? t.last_delivery + 1 : 0;
                    t.cycle = std::max(t.cycle + 1, landed);
                    c.pc = pc + 4;
                    break;
                }
                // sync 1 is a one-cycle no-op here.
                if (sync && sel == 1) {
                    t.cycle += 1;
                    c.pc = pc + 4;
                    break;
                }
                // sync 3 and sans 0 join the tile's next barrier generation. sync 3 blocks until
                // the coordinator completes that generation, while sans 0 contributes and carries
                // on.
                if ((sync && sel == 3) || (!sync && sel == 0)) {
                    // A tile at least kGenerationRing generations ahead of the oldest incomplete
                    // one has no free slot. It waits, and uncounting the instruction lets it rerun
                    // from the same pc when woken.
                    if (t.g >= generations_completed + kGenerationRing) {
                        t.wait = Wait::RingFull;
                        ring_full.fetch_add(1);
                        --t.executed;
                        return;
                    }
                    contribute(generations[t.g % kGenerationRing], t.cycle);
                    if (sync) {
                        t.wait = Wait::Barrier;
                        t.wait_at = t.g;
                        ++t.g;
                        return;
                    }
                    ++t.g;
                    t.cycle += 1;
                    c.pc = pc + 4;
                    break;
                }
                // sync 7, sync 15 and sans 1 arrive at host points. sans 1 passes two points, h
                // and h + 1, without blocking, while each sync blocks at one.
                if ((sync && (sel == 7 || sel == 15)) || (!sync && sel == 1)) {
                    // sans 1 is only allowed at an odd point, that is, between the two points of a
                    // phase.
                    if (!sync && t.h % 2 == 0) {
                        fault_formatted(t, kExceptionInvalidOp, word,
                                        "sans 1 at host point {}, not between phases", t.h);
                        return;
                    }
                    // A withheld tile never arrives again, so the point it would reach can never
                    // complete.
                    if (t.withhold_points) {
                        t.wait = Wait::Hung;
                        return;
                    }
                    // last is the highest point this instruction arrives at, and it must fall
                    // inside the ring.
                    const u64 last = sync ? t.h : t.h + 1;
                    if (last >= points_completed + kPointRing) {
                        t.wait = Wait::RingFull;
                        ring_full.fetch_add(1);
                        --t.executed;
                        return;
                    }
                    // The arrival goes into this worker's private tally, which merge_arrivals
                    // folds in after the round.
                    Arrivals& arrived = arrivals[Pool::worker()];
                    if (!sync)
                        skip_follower_phases(t, arrived, limit);
                    arrived.add(t.h, t.cycle);
                    if (sync) {
                        {
                            std::lock_guard lock(host_mutex);
                            // point_waiters is shared by all workers, hence the mutex.
                            // complete_host_point later releases these waiters in tile order.
                            point_waiters[t.h].push_back(t.id);
                        }
                        t.wait = Wait::HostPoint;
                        t.wait_at = t.h;
                        ++t.h;
                        if (sel == 15)
                            t.request_pending = true;
                        return;
                    }
                    arrived.add(t.h + 1, t.cycle);
                    t.h += 2;
                    t.cycle += 1;
                    c.pc = pc + 4;
                    break;
                }
                // Any other selector is an invalid operation.
                fault_formatted(t, kExceptionInvalidOp, word, "{} {}", sync ? "sync" : "sans", sel);
                return;
            }
            case Op::Delay:
                // delay n costs n + 1 cycles.
                t.cycle += u64{imm[0]} + 1;
                c.pc = pc + 4;
                break;
            case Op::Pic:
            case Op::Xpic: {
                if (imm[1] != 0) {
                    fault(t, kExceptionInvalidOp, "reserved bit of a PIC or XPIC set", word);
                    return;
                }
                if (!t.in_region) {
                    fault_formatted(t, kExceptionExconf, word, "{} outside an exchange epoch",
                                    op_name(in->op));
                    return;
                }
                t.log.participant = true;
                // The time is recorded relative to the region start: the current offset plus
                // imm[0]. For example offset 5 and imm[0] 3 record 8, and the instruction then
                // costs 4 cycles.
                const i64 effect = static_cast<i64>(t.cycle - t.region_base + imm[0]);
                if (in->op == Op::Pic) {
                    t.log.pics.push_back({effect, imm[2]});
                    t.rp = imm[2];
                } else {
                    t.log.xpics.push_back({effect, imm[2]});
                    t.imux = imm[2];
                }
                t.cycle += u64{imm[0]} + 1;
                c.pc = pc + 4;
                break;
            }
            case Op::Send:
            case Op::Sendoff: {
                const u32 n = imm[0];
                const u32 dir = imm[1];
                // Sendoff's address is relative to sp, which each send leaves just past its last
                // word, so consecutive sendoffs continue the same stream.
                const u32 first = in->op == Op::Send ? imm[2] : t.sp + imm[2];
                if (dir < 1 || dir > 3) {
                    fault_formatted(t, kExceptionInvalidOp, word, "send direction {}", dir);
                    return;
                }
                if (!data_ok(u64{first} * 4, u64{n} * 4)) {
                    fault_formatted(t, kExceptionInvalidAddr, word, "send from word address {}",
                                    hex(first));
                    return;
                }
                // Inside a region, a send is only logged for epoch resolution. Outside a region,
                // only the tile's own host port may be used, and any other mux is a configuration
                // fault.
                if (t.in_region) {
                    t.log.participant = true;
                    t.log.sends.push_back(
                        {static_cast<i64>(t.cycle - t.region_base), n, first, dir});
                } else if (is_host_port(t.imux)) {
                    if (t.imux != host_port(t.id)) {
                        fault_formatted(t, kExceptionExconf, word,
                                        "host send with mux {} instead of {}", t.imux,
                                        host_port(t.id));
                        return;
                    }
                    host_send(t, first, n);
                    // host_send may leave context 0 not running, in which case execution stops
                    // here.
                    if (t.ctx[0].state != kStateRunning)
                        return;
                } else {
                    fault(t, kExceptionExconf, "fabric send outside an exchange epoch", word);
                    return;
                }
                // For example, sending 4 words from word 100 sets sp to 104 and costs 4 cycles.
                t.sp = first + n;
                t.cycle += n;
                c.pc = pc + 4;
                break;
            }
        }
    }
}

// Moves a tile's queued faults and checks into the machine's lists, logging each one. The
// coordinator calls it one tile at a time in batch order, so the lists come out in the same order
// regardless of threads.
void Machine::flush(Tile& t) {
    for (FaultRecord& f : t.new_faults) {
        VUQ_WARN(kTarget, "tile context faulted", log::Field("tile", f.tile),
                 log::Field("context", f.context), log::display("pc", hex(f.pc)),
                 log::display("word", fmt::format("{:#010x}", f.word)),
                 log::Field("exception", u32{f.exception}), log::Field("reason", f.reason));
        faults.push_back(std::move(f));
    }
    t.new_faults.clear();
    for (PendingCheck& p : t.new_checks) {
        const std::optional<u64> interval = p.interval;
        push_check(
            CheckFailure{t.id, p.kind, std::nullopt, interval, p.cycle, std::move(p.message)});
    }
    t.new_checks.clear();
}

// Logs every failure, using -1 for an absent epoch or host interval, and then stores it.
void Machine::push_check(CheckFailure failure) {
    VUQ_WARN(kTarget, "card check failed", log::Field("tile", failure.tile),
             log::Field("check", std::string(check_kind_name(failure.kind))),
             log::Field("epoch", failure.epoch ? static_cast<i64>(*failure.epoch) : i64{-1}),
             log::Field("host_interval",
                        failure.host_interval ? static_cast<i64>(*failure.host_interval) : i64{-1}),
             log::Field("cycle", failure.cycle), log::Field("message", failure.message));
    checks.push_back(std::move(failure));
}

// Records a check failure and sets the host or fabric bit in the tile's exstat. In strict mode, a
// started tile whose context 0 is running is faulted with the check's reason and flushed at once;
// budget checks are exempt.
void Machine::record_check(u32 tile, CheckKind kind, std::optional<u64> epoch,
                           std::optional<u64> interval, u64 cycle, std::string message) {
    Tile& t = tiles[tile];
    const bool host_check = kind == CheckKind::HostRequest || kind == CheckKind::HostPacket ||
                            kind == CheckKind::HostInterval || kind == CheckKind::HostConflict;
    t.exstat |= host_check ? kExstatHost : kExstatFabric;
    std::string reason = fmt::format("{}: {}", check_kind_name(kind), message);
    push_check(CheckFailure{tile, kind, epoch, interval, cycle, std::move(message)});
    if (options.strict && kind != CheckKind::Budget && t.started &&
        t.ctx[0].state == kStateRunning) {
        const bool was_in_region = t.in_region;
        fault(t, kExceptionExerr, std::move(reason), 0);
        (void)was_in_region;
        flush(t);
    }
}

// Calling it more than once has no further effect. It marks the tile as never arriving at host
// points again.
void Machine::withhold(Tile& t) {
    if (t.withhold_points)
        return;
    t.withhold_points = true;
    // Take back the arrivals it made at host points still pending, so that
    // the next one waits for good.
    for (u64 p = points_completed; p < t.h; ++p)
        points[p % kPointRing].count.fetch_sub(1);
}

// Resumes a blocked tile at cycle, or later if the tile is already past it, and steps past the
// instruction it blocked on. The tile is queued for the next round.
void Machine::release(Tile& t, u64 cycle) {
    t.cycle = std::max(t.cycle, cycle);
    t.ctx[0].pc += 4;
    t.wait = Wait::None;
    ready.push_back(t.id);
}

// Called whenever a ring slot frees. It wakes every RingFull tile to retry, whichever ring it was
// waiting on.
void Machine::wake_ring_full() {
    if (ring_full.load() == 0)
        return;
    for (Tile& t : tiles) {
        if (t.wait == Wait::RingFull) {
            t.wait = Wait::None;
            ready.push_back(t.id);
        }
    }
    ring_full = 0;
}

// Completes generations in order while every started tile has contributed, but only while no epoch
// is pending, so at most one epoch is open at a time. The release cycle is the latest arrival plus
// kSyncLatency. Only tiles blocked on this generation, that is those waiting at sync 3, enter the
// new exchange region at that cycle; sans 0 contributors do not.
bool Machine::complete_generations() {
    bool any = false;
    // A generation's release starts a new epoch; the previous one is resolved
    // first, from its own tiles' records.
    while (started_count != 0 && pending_epochs.empty()) {
        const u64 k = generations_completed;
        SyncSlot& slot = generations[k % kGenerationRing];
        if (slot.count.load() < started_count)
            break;
        const u64 release_cycle = slot.max_cycle.load() + kSyncLatency;
        // Clearing the slot lets the ring reuse it for generation k + kGenerationRing.
        slot.count = 0;
        slot.max_cycle = 0;
        PendingEpoch epoch{k, release_cycle, {}};
        for (Tile& t : tiles) {
            if (t.wait != Wait::Barrier || t.wait_at != k)
                continue;
            release(t, release_cycle);
            t.in_region = true;
            t.region_epoch = k;
            t.region_base = t.cycle;
            t.log.clear();
            t.log.imux_at_start = t.imux;
            epoch.tiles.push_back(t.id);
        }
        pending_epochs.push_back(std::move(epoch));
        ++generations_completed;
        clock = std::max(clock, release_cycle);
        wake_ring_full();
        any = true;
    }
    return any;
}

// Resolves pending epochs oldest first, each only after all of its tiles have left the region.
// Participants waiting on EpochEnd are then readied, and the clock catches up to the tiles'
// cycles.
bool Machine::resolve_epochs() {
    bool any = false;
    while (!pending_epochs.empty()) {
        const PendingEpoch& epoch = pending_epochs.front();
        const bool done = std::none_of(epoch.tiles.begin(), epoch.tiles.end(),
                                       [&](u32 id) { return tiles[id].in_region; });
        if (!done)
            break;
        resolve_epoch(epoch);
        for (u32 id : epoch.tiles) {
            Tile& t = tiles[id];
            if (t.wait == Wait::EpochEnd) {
                t.wait = Wait::None;
                ready.push_back(id);
            }
            clock = std::max(clock, t.cycle);
        }
        pending_epochs.erase(pending_epochs.begin());
        any = true;
    }
    return any;
}

// Completes only the oldest pending point, and only once every started tile has arrived; withheld
// tiles' arrivals have been taken back, so such a point waits. It closes the host interval, then
// releases the sync waiters, sorted by id, at the latest arrival plus kHostPointLatency.
// Engine::offer_host_ack calls it once per acknowledgement.
bool Machine::complete_host_point() {
    if (started_count == 0)
        return false;
    const u64 j = points_completed;
    SyncSlot& slot = points[j % kPointRing];
    if (slot.count.load() < started_count)
        return false;
    const u64 release_cycle = slot.max_cycle.load() + kHostPointLatency;
    slot.count = 0;
    slot.max_cycle = 0;
    close_host_interval(j, release_cycle);
    std::vector<u32> waiters;
    if (const auto it = point_waiters.find(j); it != point_waiters.end()) {
        waiters = std::move(it->second);
        point_waiters.erase(it);
    }
    std::sort(waiters.begin(), waiters.end());
    for (u32 id : waiters) {
        Tile& t = tiles[id];
        // The check skips waiters whose wait has changed since they registered, for example a tile
        // faulted by a strict check.
        if (t.wait == Wait::HostPoint && t.wait_at == j)
            release(t, release_cycle);
    }
    ++points_completed;
    clock = std::max(clock, release_cycle);
    wake_ring_full();
    return true;
}

// Alternates coordinator steps with parallel rounds until no tile is runnable. Each round drains
// epoch resolution and generation completion, sorts and de-duplicates ready, runs the batch with
// the remaining budget as each tile's own limit, then merges arrivals and flushes tiles in id
// order. Running out of budget with tiles still runnable records a Budget check against the lowest
// id.
RunResult Machine::run_to_quiescence(u64& budget) {
    RunResult result;
    const u64 start_clock = clock;
    std::vector<u32> batch;
    for (;;) {
        while (resolve_epochs() || complete_generations()) {
        }
        std::sort(ready.begin(), ready.end());
        ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
        batch.clear();
        for (u32 id : ready) {
            if (tiles[id].runnable())
                batch.push_back(id);
        }
        ready.clear();
        if (batch.empty())
            break;
        if (budget == 0) {
            result.budget_exhausted = true;
            // The batch stays queued, so a later run resumes it.
            ready = batch;
            record_check(batch.front(), CheckKind::Budget, std::nullopt, std::nullopt,
                         tiles[batch.front()].cycle,
                         fmt::format("instruction budget ran out with {} tiles still running",
                                     batch.size()));
            break;
        }
        const u64 limit = budget;
        const auto body = [&](usize i) {
            Tile& t = tiles[batch[i]];
            t.executed = 0;
            execute(t, limit);
        };
        // A batch of at most two tiles runs on the calling thread instead of the pool.
        if (batch.size() <= 2) {
            for (usize i = 0; i < batch.size(); ++i)
                body(i);
        } else {
            pool.for_each(batch.size(), body);
        }
        merge_arrivals();
        u64 executed = 0;
        for (u32 id : batch) {
            Tile& t = tiles[id];
            executed += t.executed;
            flush(t);
            clock = std::max(clock, t.cycle);
            if (t.runnable())
                ready.push_back(id);
        }
        // The subtraction is clamped, because the tiles together may have executed more than the
        // remaining budget.
        budget -= std::min(budget, executed);
    }
    // cycles is how far the shared clock advanced during this call.
    result.cycles = clock - start_clock;
    return result;
}

}  // namespace detail

// ---- Engine ----

struct Engine::Impl : detail::Machine {
    using Machine::Machine;
};

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {}
Engine::~Engine() = default;

const EngineOptions& Engine::options() const {
    return impl_->options;
}

void Engine::set_host_memory(HostMemory* memory) {
    impl_->host = memory;
}

void Engine::reset(u32 fill) {
    impl_->reset(fill);
}

// Returns false without touching out for a bad tile or a range outside SRAM. Unlike read_word, no
// alignment is required.
bool Engine::read_bytes(u32 tile, u32 address, std::span<u8> out) const {
    if (tile >= kTileCount || !in_sram(address, out.size()))
        return false;
    impl_->tiles[tile].sram.read_bytes(address, out.data(), static_cast<u32>(out.size()));
    return true;
}

bool Engine::write_bytes(u32 tile, u32 address, std::span<const u8> bytes) {
    if (tile >= kTileCount || !in_sram(address, bytes.size()))
        return false;
    impl_->tiles[tile].sram.write_bytes(address, bytes.data(), static_cast<u32>(bytes.size()));
    return true;
}

// Returns nullopt for a bad tile or for an address that is unaligned or outside SRAM.
std::optional<u32> Engine::read_word(u32 tile, u32 address) const {
    if (tile >= kTileCount || !data_ok(address, 4))
        return std::nullopt;
    return impl_->tiles[tile].sram.load(address);
}

bool Engine::write_word(u32 tile, u32 address, u32 value) {
    if (tile >= kTileCount || !data_ok(address, 4))
        return false;
    impl_->tiles[tile].sram.store(address, value);
    return true;
}

// Has no effect on a tile that is already started. A bootloader tile is not counted in
// started_count, so barriers and host points do not wait for it.
void Engine::enter_bootloader(u32 tile) {
    if (tile >= kTileCount)
        return;
    Tile& t = impl_->tiles[tile];
    if (t.started)
        return;
    t.bootloader = true;
    t.ctx[0] = {};
    t.ctx[0].state = kStateRunning;
    t.ctx[0].pc = kBootloaderPc;
}

// A tile is counted once even if it is started again. Each start resets context 0, the cycle and
// both sequence counters, but leaves SRAM alone.
void Engine::start(u32 tile, u32 pc) {
    if (tile >= kTileCount)
        return;
    Tile& t = impl_->tiles[tile];
    if (!t.started)
        ++impl_->started_count;
    t.started = true;
    t.bootloader = false;
    t.ctx[0] = {};
    t.ctx[0].state = kStateRunning;
    t.ctx[0].pc = pc;
    t.cycle = 0;
    t.wait = Wait::None;
    t.g = 0;
    t.h = 0;
    impl_->ready.push_back(tile);
}

bool Engine::started(u32 tile) const {
    return tile < kTileCount && impl_->tiles[tile].started;
}

// Each call starts from the full configured instruction budget.
RunResult Engine::run() {
    u64 budget = impl_->options.instruction_budget;
    return impl_->run_to_quiescence(budget);
}

u64 Engine::barrier_generations() const {
    return impl_->generations_completed;
}

u64 Engine::host_points_completed() const {
    return impl_->points_completed;
}

// Reports arrivals at the oldest incomplete point, counting only those already merged from the
// workers.
u32 Engine::host_point_arrivals() const {
    return impl_->points[impl_->points_completed % kPointRing].count.load();
}

// Runs to quiescence and then tries to complete the oldest host point. consumed is set only if it
// completed, after which the released tiles run on what is left of the same budget, and the cycles
// of both runs are added together.
HostAck Engine::offer_host_ack() {
    HostAck ack;
    u64 budget = impl_->options.instruction_budget;
    ack.run = impl_->run_to_quiescence(budget);
    if (ack.run.budget_exhausted || !impl_->complete_host_point())
        return ack;
    ack.consumed = true;
    const RunResult after = impl_->run_to_quiescence(budget);
    ack.run.cycles += after.cycles;
    ack.run.budget_exhausted = after.budget_exhausted;
    return ack;
}

u64 Engine::device_cycles() const {
    return impl_->clock;
}

// Returns a default view for an out-of-range tile or context.
ContextView Engine::context(u32 tile, u32 context) const {
    ContextView view;
    if (tile >= kTileCount || context >= kContextCount)
        return view;
    const Context& c = impl_->tiles[tile].ctx[context];
    view.state = c.state;
    view.pc = c.pc;
    view.status = c.status();
    view.registers = c.m;
    return view;
}

// Only a running context can be stopped.
bool Engine::stop_context(u32 tile, u32 context) {
    if (tile >= kTileCount || context >= kContextCount)
        return false;
    Context& c = impl_->tiles[tile].ctx[context];
    if (c.state != kStateRunning)
        return false;
    c.state = kStateStopped;
    return true;
}

// A faulted context cannot resume. Resuming drops the debug shadow registers, so the next stop
// starts a fresh copy, and only context 0 is queued to run.
bool Engine::resume_context(u32 tile, u32 context) {
    if (tile >= kTileCount || context >= kContextCount)
        return false;
    Context& c = impl_->tiles[tile].ctx[context];
    if (c.state != kStateStopped || c.faulted)
        return false;
    c.state = kStateRunning;
    c.shadow.reset();
    if (context == 0)
        impl_->ready.push_back(tile);
    return true;
}

// Executes one word against a stopped context's shadow copy of its registers, created on first use
// from the live registers with m15 zeroed. Only get of pc, status or debug data, put of debug
// data, ld32, st32, setzi and add are allowed. Loads and stores use the tile's real SRAM, while pc
// and cycle stay untouched.
u32 Engine::debug_execute(u32 tile, u32 context, u32 word) {
    if (tile >= kTileCount)
        return kTdiBadContext;
    if (context >= kContextCount)
        return kTdiBadContext;
    Tile& t = impl_->tiles[tile];
    Context& c = t.ctx[context];
    if (c.state == kStateRunning)
        return kTdiRunning;
    if (!c.shadow) {
        c.shadow = c.m;
        (*c.shadow)[15] = 0;
    }
    auto& m = *c.shadow;
    const auto in = decode(word);
    if (!in)
        return kTdiNotAllowed;
    const auto& r = in->reg;
    const auto& imm = in->imm;
    switch (in->op) {
        case Op::Get:
            switch (imm[0]) {
                case kSpecialPc:
                    m[r[0]] = c.pc;
                    return kTdiOk;
                case kSpecialStatus:
                    m[r[0]] = c.status();
                    return kTdiOk;
                case kSpecialDebugData:
                    m[r[0]] = t.debug_data;
                    return kTdiOk;
                default:
                    return kTdiNotAllowed;
            }
        case Op::Put:
            if (imm[0] != kSpecialDebugData)
                return kTdiNotAllowed;
            t.debug_data = m[r[0]];
            return kTdiOk;
        case Op::Ld32:
        case Op::St32: {
            const u32 ea = m[r[1]] + m[r[2]] + 4 * imm[0];
            if (!data_ok(ea, 4))
                return kTdiMemoryFault;
            if (in->op == Op::Ld32) {
                m[r[0]] = t.sram.load(ea);
            } else {
                t.sram.store(ea, m[r[0]]);
            }
            return kTdiOk;
        }
        case Op::Setzi:
            m[r[0]] = imm[0];
            return kTdiOk;
        case Op::Add:
            m[r[0]] = m[r[1]] + imm[0];
            return kTdiOk;
        default:
            return kTdiNotAllowed;
    }
}

u32 Engine::debug_data(u32 tile) const {
    return tile < kTileCount ? impl_->tiles[tile].debug_data : 0;
}

void Engine::set_debug_data(u32 tile, u32 value) {
    if (tile < kTileCount)
        impl_->tiles[tile].debug_data = value;
}

// Applies only to contexts other than 0. It traps the context with a 4-bit code, withholds the
// tile from host points and records the fault at once.
void Engine::inject_worker_exception(u32 tile, u32 context, u8 code) {
    if (tile >= kTileCount || context == 0 || context >= kContextCount)
        return;
    Tile& t = impl_->tiles[tile];
    Context& c = t.ctx[context];
    c.state = kStateTrapped;
    c.exception = code & 0xF;
    c.faulted = true;
    impl_->withhold(t);
    t.new_faults.push_back(
        FaultRecord{tile, context, c.pc, 0, c.exception, "injected worker exception"});
    impl_->flush(t);
}

// After this, the tile's next trap undoes its last store and leaves the tile hung instead.
void Engine::set_no_completion_trap(u32 tile) {
    if (tile < kTileCount)
        impl_->tiles[tile].no_completion_trap = true;
}

// The next trap writes this value over the tile's last store.
void Engine::set_completion_value(u32 tile, u32 value) {
    if (tile < kTileCount)
        impl_->tiles[tile].completion_value = value;
}

// Marks context 0 as trapped with code 0, withholds the tile from host points and closes any open
// region so that its epoch can resolve.
void Engine::force_completion_trap(u32 tile) {
    if (tile >= kTileCount)
        return;
    Tile& t = impl_->tiles[tile];
    t.ctx[0].state = kStateTrapped;
    t.ctx[0].trap_code = 0;
    impl_->withhold(t);
    if (t.in_region) {
        t.in_region = false;
        t.log.end = static_cast<i64>(t.cycle - t.region_base);
    }
}

const std::vector<FaultRecord>& Engine::faults() const {
    return impl_->faults;
}

const std::vector<CheckFailure>& Engine::check_failures() const {
    return impl_->checks;
}

// Produces one entry per started or bootloader tile. Context state takes precedence over the wait
// reason, so a context that is both trapped and faulted reports Trapped, and EpochEnd and RingFull
// waits are reported as runnable. at holds the generation, point, hrc value or exception,
// depending on the kind.
std::vector<StallEntry> Engine::stall_report() const {
    std::vector<StallEntry> report;
    for (const Tile& t : impl_->tiles) {
        if (!t.started && !t.bootloader)
            continue;
        const Context& c = t.ctx[0];
        StallEntry e{t.id, WaitKind::Runnable, 0, c.pc};
        if (t.bootloader) {
            e.kind = WaitKind::Bootloader;
        } else if (c.state == kStateTrapped) {
            e.kind = WaitKind::Trapped;
        } else if (c.faulted) {
            e.kind = WaitKind::Faulted;
            e.at = c.exception;
        } else if (c.state == kStateStopped) {
            e.kind = WaitKind::Stopped;
        } else if (c.state == kStateInactive) {
            e.kind = WaitKind::Inactive;
        } else {
            switch (t.wait) {
                case Wait::None:
                case Wait::EpochEnd:
                case Wait::RingFull:
                    e.kind = WaitKind::Runnable;
                    break;
                case Wait::Barrier:
                    e.kind = WaitKind::Barrier;
                    e.at = t.wait_at;
                    break;
                case Wait::HostPoint:
                    e.kind = WaitKind::HostPoint;
                    e.at = t.wait_at;
                    break;
                case Wait::Drain:
                    e.kind = WaitKind::Drain;
                    e.at = static_cast<u64>(t.hrc);
                    break;
                case Wait::Hung:
                    e.kind = WaitKind::Hung;
                    break;
            }
        }
        report.push_back(e);
    }
    return report;
}

}  // namespace vuq::sim
