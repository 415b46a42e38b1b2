// The tile engine on the shapes of the default 2048 GEMM run: host phases
// with followers running ahead, whole-card exchange epochs and block
// multiplies on every tile.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine_words.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim {
namespace {

using namespace words;

// Every read returns zeros and every write is accepted, so no host packet is refused and host
// traffic costs only the engine's side.
struct NullHost : HostMemory {
    bool read(u64, std::span<u8> bytes) override {
        std::fill(bytes.begin(), bytes.end(), u8{0});
        return true;
    }
    bool write(u64, u32, u32, u32) override { return true; }
};

// Three routine addresses loaded into every tile; the repeat loop is five words, well inside the
// gap before kFollower.
constexpr u32 kRepeat = 0x4d000;
constexpr u32 kFollower = 0x4d100;
constexpr u32 kActive = 0x4d200;

// `phases` host phases; phase k is served by tile 4 (k % 16) (its own
// requester), every other tile follows it with the static runtime's
// repeat loop.
void load_host_phases(Engine& e, u32 phases) {
    for (u32 p = 0; p < kTileCount; ++p) {
        // The repeat loop sets m10 to kRepeat + 8, the `add`, and enters the routine in m3. That
        // routine returns through `br m10`, and m2 is counted down until it reaches zero. The loop
        // then returns through m9, which `call(9, kRepeat)` set.
        load(e, p, {setzi(10, kRepeat + 8), br(3), add(2, 2, -1), brnz(2, kRepeat), br(9)},
             kRepeat);
        // 0x43A00000 is the word the assembler produces for `br m10`, so the follower returns into
        // the repeat loop.
        load(e, p, {sans(1), sync(1), 0x43A00000}, kFollower);
        const u32 port = 1536 + (p & 0x3D);
        // The active routine ends with the same `br m10`; its two sends take word addresses
        // 0x14000 and 0x14002, byte addresses 0x50000 and 0x50008, which are the four words
        // written below.
        load(e, p,
             {setzi(8, port), put(0xA0, 8), sync(15), setzi(8, 16), put(0xA6, 8),
              send(2, 3, 0x14000), send(2, 3, 0x14002), sync(0), sync(7), setzi(8, 1600),
              put(0xA0, 8), 0x43A00000},
             kActive);
        e.write_word(p, 0x50000, 1);
        e.write_word(p, 0x50004, 0);
        e.write_word(p, 0x50008, 0xEC000200 | p << 15 | 12);
        e.write_word(p, 0x5000C, (p & 1) << 31 | 1);
        std::vector<u32> program{sync(3), sync(7)};
        u32 run = 0;
        // Collapses consecutive follower phases into one call, with m2 set to the count and m3 to
        // kFollower. An empty run emits nothing, since the loop decrements before it tests.
        const auto flush = [&] {
            if (run > 0)
                program.insert(program.end(),
                               {setzi(2, run), setzi(3, kFollower), call(9, kRepeat)});
            run = 0;
        };
        for (u32 k = 0; k < phases; ++k) {
            // Only tiles 0, 4, ..., 60 pass the mask; phase k is active on tile 4 * (k % 16), so
            // phase 17 belongs to tile 4.
            if ((p & ~0x3Cu) == 0 && 4 * (k % 16) == p) {
                flush();
                // The address right after the three words inserted next, counted from kCode, where
                // `start` begins the program; the active routine returns there through m10.
                const u32 next = kCode + 4 * static_cast<u32>(program.size() + 3);
                program.insert(program.end(), {setzi(10, next), setzi(0, kActive), br(0)});
            } else {
                ++run;
            }
        }
        flush();
        program.insert(program.end(), {sync(3), trap(0)});
        load(e, p, program);
        e.start(p, kCode);
    }
}

void BM_HostPhases(benchmark::State& state) {
    const u32 phases = static_cast<u32>(state.range(0));
    EngineOptions o;
    o.threads = static_cast<unsigned>(state.range(1));
    Engine e(o);
    NullHost host;
    e.set_host_memory(&host);
    u64 acks = 0;
    // Reset and loading are paused out of the timing, so only `run` and the acknowledgements are
    // measured.
    for (auto _ : state) {
        state.PauseTiming();
        e.reset(kPoisonFill);
        load_host_phases(e, phases);
        state.ResumeTiming();
        e.run();
        // Each consumed acknowledgement completes a host point and runs on; the loop ends when
        // none is pending.
        while (e.offer_host_ack().consumed)
            ++acks;
    }
    // Only the last iteration's outcome is checked.
    if (e.context(0, 0).state != kStateTrapped || !e.check_failures().empty())
        state.SkipWithError("the host phases did not complete cleanly");
    state.counters["acks"] =
        benchmark::Counter(static_cast<double>(acks), benchmark::Counter::kIsRate);
    state.counters["tile_phases"] = benchmark::Counter(
        static_cast<double>(u64{phases} * kTileCount) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
// The same 2000 phases on 8, 2 and 1 threads show how the engine scales with threads.
BENCHMARK(BM_HostPhases)
    ->Args({2000, 8})
    ->Args({2000, 2})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond);

// One epoch in two slots: tile p and p ^ 64 (rows 0..21) swap 4096 words,
// one way per slot (5.8 M words written); then 32 block multiplies of
// 45 x 64 x 64 per tile (47,104 in all, as in the default run).
void load_exchange_and_multiply(Engine& e) {
    constexpr u32 kWords = 4096;
    constexpr i64 kSlot = 4600;
    for (u32 p = 0; p < kTileCount; ++p) {
        // Tiles with no partner, from p = 1408 (whose partner would be 1472) up to 1471, only pad.
        const u32 q = p ^ 64;
        Row row;
        if (q < kTileCount) {
            const bool first = (p & 64) == 0;
            for (i64 slot = 0; slot < 2; ++slot) {
                // The send is issued `time_to_mux(p, q)` cycles before `rc`, the cycle the
                // receiving row uses. Each slot is padded to its end so every row covers both
                // slots.
                const i64 rc = slot * kSlot + 300;
                if ((slot == 0) == first) {
                    row.send_at(rc - route::time_to_mux(p, q), kWords, 3, 0xA0000);
                } else {
                    row.receive(q, p, rc, kWords, 0x50000);
                }
                row.pad((slot + 1) * kSlot);
            }
        } else {
            row.pad(2 * kSlot);
        }
        std::vector<u32> program{sync(3)};
        program.insert(program.end(), row.words.begin(), row.words.end());
        // The address of `ampacc`, which follows the `sync` and the five `setzi` words; m6 = 32
        // gives 32 multiplies.
        const u32 loop = kCode + 4 * static_cast<u32>(program.size() + 6);
        program.insert(program.end(), {sync(3), setzi(2, 0x80000), setzi(3, 0xA0000),
                                       setzi(4, 0xB0000), setzi(5, 0x4082D), setzi(6, 32),
                                       ampacc(2, 3, 4, 5), add(6, 6, -1), brnz(6, loop), trap(0)});
        load(e, p, program);
        // The source words of the sends at 0xA0000: 1.0f with the low byte of i added to the
        // mantissa.
        for (u32 i = 0; i < 4096; ++i)
            e.write_word(p, 0xA0000 + 4 * i, 0x3F800000 + (i & 0xFF));
        e.start(p, kCode);
    }
}

void BM_ExchangeAndMultiply(benchmark::State& state) {
    EngineOptions o;
    o.threads = static_cast<unsigned>(state.range(0));
    Engine e(o);
    for (auto _ : state) {
        state.PauseTiming();
        e.reset(0);
        load_exchange_and_multiply(e);
        state.ResumeTiming();
        e.run();
    }
    if (e.context(0, 0).state != kStateTrapped || !e.check_failures().empty())
        state.SkipWithError("the epoch did not complete cleanly");
    // Counts 32 multiplies per tile for each iteration, reported as a rate.
    state.counters["multiplies"] = benchmark::Counter(
        32.0 * kTileCount * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExchangeAndMultiply)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuq::sim
