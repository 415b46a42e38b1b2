// Resolution of one exchange epoch in bulk: every receiver's mux intervals are
// intersected with the arrival windows of its sources' send streams (interval
// arithmetic, no per-word work), the captured ranges get their write cycles and
// addresses from the receiver's PICs, the checks run, and the words move by
// block copies in parallel by receiver. Only an epoch in which a tile re-sends
// words it receives in the same epoch is replayed word by word.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "engine/internal.hpp"
#include "engine/route.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim::detail {

namespace {

// Open ends of mux intervals, standing for before and after every cycle of the epoch.
constexpr i64 kNever = std::numeric_limits<i64>::max() / 4;
constexpr i64 kAlways = std::numeric_limits<i64>::min() / 4;

// A half-open span [begin, end) of epoch cycles during which the receiver's mux selects `source`;
// carried marks the value that held from the start, which is imux_at_start for a participant or
// the current imux for any other receiver.
struct Interval {
    i64 begin;
    i64 end;
    u32 source;
    bool carried;  // selected before the epoch
};

// A run of consecutive words of one send that arrived inside one mux interval; interval indexes
// the receiver's interval list and stream the flat streams vector, so the run can be tied back to
// both.
struct Captured {
    i64 mux;  // arrival cycle of the first word
    u32 count;
    u32 sender;
    u32 source;  // word address of the first word at the sender
    u32 interval;
    i64 send;  // send cycle of the first word
    u32 stream;
    u32 first;  // index of the first word in its stream
};

// A run of words written to consecutive addresses of one receiver; write and send are the write
// and send cycles of its first word, and word i has write + i and send + i.
struct Chunk {
    u32 receiver;
    u32 word;  // destination word address
    u32 count;
    u32 sender;
    u32 source;
    i64 write;
    i64 send;
};

// One send record of a participant; covered collects half-open ranges of word indices within that
// send that some mux captured, sorted and merged later to find lost words.
struct Stream {
    u32 sender;
    SendRecord send;
    std::vector<std::pair<u32, u32>> covered;  // word index ranges captured somewhere
};

}  // namespace

// What each participant of epoch `k` did, as one debug line each.
void Machine::log_participants(u64 k, const std::vector<u32>& participants) const {
    // Addresses are logged as byte addresses (word × 4), so word 16 shows as 0x40.
    for (u32 id : participants) {
        const EpochLog& l = tiles[id].log;
        std::string sends, muxes, pics;
        for (const SendRecord& r : l.sends)
            sends += fmt::format("{}{}x{}@{:#x}/d{}", sends.empty() ? "" : " ", r.start, r.count,
                                 u64{r.word} * 4, r.direction);
        for (const MuxRecord& r : l.xpics)
            muxes += fmt::format("{}{}:{}", muxes.empty() ? "" : " ", r.cycle, r.value);
        for (const PicRecord& r : l.pics)
            pics += fmt::format("{}{}:{:#x}", pics.empty() ? "" : " ", r.cycle, u64{r.word} * 4);
        VUQ_DEBUG("vuq_sim", "epoch participant", log::Field("epoch", k), log::Field("tile", id),
                  log::Field("end", l.end), log::Field("mux_at_start", l.imux_at_start),
                  log::Field("sends", sends), log::Field("xpics", muxes), log::Field("pics", pics));
    }
}

// Checks are recorded as they are found, and memory changes only at the end: nothing is written
// when no tile participated or no word was captured, and a receiver with no capture keeps its rp
// and excnt.
void Machine::resolve_epoch(const PendingEpoch& epoch) {
    const u64 k = epoch.generation;
    const u64 base = epoch.release;
    std::vector<u32> participants;
    // participants keeps the order of epoch.tiles; the binary searches below need that order to be
    // ascending.
    for (u32 id : epoch.tiles) {
        if (tiles[id].log.participant)
            participants.push_back(id);
    }
    if (participants.empty())
        return;
    // The message is formatted in here, so that this long function keeps no
    // formatting state of its own on the stack.
    const auto check = [&]<typename... Args>(u32 tile, CheckKind kind, i64 cycle,
                                             fmt::format_string<Args...> text, Args&&... args) {
        record_check(tile, kind, k, std::nullopt, base + static_cast<u64>(std::max<i64>(cycle, 0)),
                     fmt::format(text, std::forward<Args>(args)...));
    };

    if (log::enabled(log::Level::Debug, "vuq_sim"))
        log_participants(k, participants);

    // Horizon: every participant ends its region at the same cycle.
    i64 horizon = 0;
    // Example: ends 120, 120 and 100 give horizon 120 and a Horizon check on the tile that ends at
    // 100; starting at 0 means negative ends never raise it.
    for (u32 id : participants)
        horizon = std::max(horizon, tiles[id].log.end);
    for (u32 id : participants) {
        if (tiles[id].log.end != horizon) {
            check(id, CheckKind::Horizon, tiles[id].log.end,
                  "region ends at epoch cycle {}, others at {}", tiles[id].log.end, horizon);
        }
    }

    // Send streams by sender.
    std::vector<Stream> streams;
    // streams_of[id] holds (first index into streams, number of sends) for tile id; tiles that did
    // not participate keep {0, 0} and so contribute no words this epoch.
    std::vector<std::pair<u32, u32>> streams_of(kTileCount, {0, 0});
    for (u32 id : participants) {
        const auto& sends = tiles[id].log.sends;
        streams_of[id] = {static_cast<u32>(streams.size()), static_cast<u32>(sends.size())};
        for (const SendRecord& s : sends)
            streams.push_back({id, s, {}});
    }
    // Filled below only for senders with at least one send; it may hold repeats and is
    // deduplicated just before a lost-word message names its tiles.
    std::vector<std::vector<u32>> listeners(kTileCount);  // receivers that ever selected a sender

    // Receivers: participants, and every other started tile whose mux still
    // selects a tile.
    std::vector<u32> receivers;
    // Receivers are collected in the order of tiles; a started tile counts when it is a
    // participant of this epoch whose region has ended, or, whatever its participation, when its
    // current imux is below kHostPortBegin.
    for (const Tile& t : tiles) {
        if (!t.started)
            continue;
        const bool participant = t.log.participant && t.region_epoch == k && !t.in_region &&
                                 std::binary_search(participants.begin(), participants.end(), t.id);
        if (participant || t.imux < kHostPortBegin)
            receivers.push_back(t.id);
    }

    std::vector<Chunk> chunks;
    // first_chunk[ri]..first_chunk[ri + 1] bounds receiver ri's chunks; a receiver skipped for
    // having no capture gets an empty range because the next iteration stores the same size, and
    // the last bound is set after the loop.
    std::vector<u32> first_chunk(receivers.size() + 1, 0);
    std::vector<std::pair<u32, u32>> written;  // per tile: range of chunk indices
    for (usize ri = 0; ri < receivers.size(); ++ri) {
        const u32 d = receivers[ri];
        Tile& rt = tiles[d];
        first_chunk[ri] = static_cast<u32>(chunks.size());
        const bool participant = std::binary_search(participants.begin(), participants.end(), d);
        // Mux intervals.
        std::vector<Interval> intervals;
        // Each xpic record closes the running interval and opens one with its value; a record at
        // or before the running start yields no interval, so of several records at one cycle only
        // the last takes effect. Example: imux_at_start 3 with records (10→5), (20→7) gives
        // [kAlways,10) on 3 carried, [10,20) on 5 and [20,kNever) on 7.
        if (participant) {
            i64 from = kAlways;
            u32 value = rt.log.imux_at_start;
            bool carried = true;
            for (const MuxRecord& x : rt.log.xpics) {
                if (x.cycle > from)
                    intervals.push_back({from, x.cycle, value, carried});
                from = x.cycle;
                value = x.value;
                carried = false;
            }
            intervals.push_back({from, kNever, value, carried});
        } else {
            // A tile outside the epoch listens for the whole epoch with the mux it already had, so
            // every word it captures also raises StaleMux.
            intervals.push_back({kAlways, kNever, rt.imux, true});
        }
        // Captures.
        std::vector<Captured> caps;
        for (u32 ii = 0; ii < intervals.size(); ++ii) {
            const Interval& iv = intervals[ii];
            bool captured = false;
            // Only intervals selecting another tile capture anything; a tile never captures its
            // own sends.
            if (iv.source < kTileCount && iv.source != d) {
                const u32 s = iv.source;
                const i64 mt = route::time_to_mux(s, d);
                const auto [first, count] = streams_of[s];
                if (count > 0)
                    listeners[s].push_back(d);
                // Send si arrives over [start + mt, start + mt + count), intersected with the
                // interval. Example: start 10, count 8, mt 3 give [13,21); with interval [15,30)
                // lo is 15 and hi 21, so 6 words from index 2, source word send.word + 2, first
                // send cycle 12.
                for (u32 si = first; si < first + count; ++si) {
                    const SendRecord& send = streams[si].send;
                    const i64 arrive = send.start + mt;
                    const i64 lo = std::max(arrive, iv.begin);
                    const i64 hi = std::min(arrive + static_cast<i64>(send.count), iv.end);
                    if (lo >= hi)
                        continue;
                    // Words from a send whose direction does not reach d are reported and not
                    // captured, so unless another receiver takes them they are also reported as
                    // lost below.
                    if (!route::reaches(send.direction, s, d)) {
                        check(d, CheckKind::Direction, lo,
                              "words of tile {} sent in direction {} arrive while "
                              "the mux selects it",
                              s, send.direction);
                        continue;
                    }
                    const u32 index = static_cast<u32>(lo - arrive);
                    const u32 n = static_cast<u32>(hi - lo);
                    caps.push_back(
                        {lo, n, s, send.word + index, ii, send.start + index, si, index});
                    streams[si].covered.push_back({index, index + n});
                    captured = true;
                    if (iv.carried) {
                        check(d, CheckKind::StaleMux, lo,
                              "{} words of tile {} captured by a mux left over from "
                              "an earlier epoch",
                              n, s);
                    }
                }
            }
            // An interval opened in this epoch on a value below kHostPortBegin that caught no word
            // is reported, including a mux on d itself.
            if (!captured && !iv.carried && iv.source < kHostPortBegin && iv.end > iv.begin) {
                check(d, CheckKind::EmptyListen, iv.begin,
                      "mux opened on tile {} at epoch cycle {} captured nothing", iv.source,
                      iv.begin);
            }
        }
        // With no capture the receiver writes nothing, and its PICs, rp and excnt are left
        // untouched.
        if (caps.empty())
            continue;
        std::sort(caps.begin(), caps.end(),
                  [](const Captured& a, const Captured& b) { return a.mux < b.mux; });
        // Captures from one interval must abut in arrival cycles. Example: 6 words captured at 15
        // followed by a capture at 25 leave cycles 21..24 empty; the message names 20, the last
        // captured cycle, and 25.
        for (usize i = 1; i < caps.size(); ++i) {
            if (caps[i].interval == caps[i - 1].interval &&
                caps[i - 1].mux + caps[i - 1].count != caps[i].mux) {
                check(d, CheckKind::CaptureGap, caps[i].mux,
                      "captures of tile {} at epoch cycles {} and {} are not "
                      "consecutive",
                      caps[i].sender, caps[i - 1].mux + caps[i - 1].count - 1, caps[i].mux);
            }
        }
        // Writes: addresses from the PICs in force at each write cycle.
        const i64 delay = kWriteDelay + route::receiver_phase(d);
        const std::vector<PicRecord> none;
        const auto& pics = participant ? rt.log.pics : none;
        // The receive pointer starts unset in every epoch rather than from rt.rp, so words
        // arriving before this epoch's first PIC are reported and dropped, and a non-participant,
        // having no PICs, writes nothing.
        std::optional<u32> rp;
        usize pi = 0;
        // Starting true, no PIC is blamed before the first one takes effect; last_interval -1
        // means no write yet, and count sums only words landed inside the window.
        bool pic_used = true;
        bool pic_since_write = false;
        i64 last_interval = -1;
        bool late_reported = false;
        u32 count = 0;
        const auto unused = [&](const PicRecord& p) {
            check(d, CheckKind::UnusedPic, p.cycle,
                  "PIC to word address {:#x} at epoch cycle {} is followed by no "
                  "write",
                  p.word, p.cycle);
        };
        for (const Captured& cap : caps) {
            u32 i = 0;
            // A capture is split into runs at PIC cycles: every PIC at or before the current write
            // cycle is applied, an earlier one that saw no write is reported unused, and the run
            // stops just before the next PIC. Example: writes at cycles 19..24 with a PIC at 22
            // give a run of 3 words, then the PIC moves rp and the other 3 follow.
            while (i < cap.count) {
                const i64 wc = cap.mux + delay + i;
                while (pi < pics.size() && pics[pi].cycle <= wc) {
                    if (!pic_used)
                        unused(pics[pi - 1]);
                    rp = pics[pi].word;
                    pic_used = false;
                    pic_since_write = true;
                    ++pi;
                }
                u32 len = cap.count - i;
                if (pi < pics.size())
                    len = static_cast<u32>(std::min<i64>(len, pics[pi].cycle - wc));
                // A PIC taking effect between two writes from the same mux interval moves the
                // pointer in the middle of one incoming stream.
                if (pic_since_write && last_interval == static_cast<i64>(cap.interval)) {
                    check(d, CheckKind::PointerMoved, wc,
                          "receive pointer moved at epoch cycle {} inside a stream "
                          "from tile {}",
                          wc, cap.sender);
                }
                pic_since_write = false;
                last_interval = cap.interval;
                if (!rp) {
                    check(d, CheckKind::StaleMux, wc,
                          "{} words of tile {} arrive with no PIC in this epoch", len, cap.sender);
                } else {
                    // The part inside the window is written; the rest is dropped.
                    const u64 begin = u64{*rp} * 4;
                    const u64 end = begin + u64{len} * 4;
                    // Addresses here are bytes; skip shifts the chunk's word, source, write and
                    // send to the first word inside the window. Example: begin 8 bytes below
                    // kWindowEnd with len 4 keeps 2 words, and the Window check points at wc + 2,
                    // while a run starting outside is reported at wc.
                    const u64 in_begin = std::clamp<u64>(begin, kWindowBegin, kWindowEnd);
                    const u64 in_end = std::clamp<u64>(end, kWindowBegin, kWindowEnd);
                    if (in_begin < in_end) {
                        const u32 skip = static_cast<u32>((in_begin - begin) / 4);
                        const u32 n = static_cast<u32>((in_end - in_begin) / 4);
                        chunks.push_back({d, static_cast<u32>(in_begin / 4), n, cap.sender,
                                          cap.source + i + skip, wc + skip, cap.send + i + skip});
                        count += n;
                    }
                    if (in_end - in_begin != end - begin) {
                        const u32 first_out = begin < kWindowBegin || begin >= kWindowEnd
                                                  ? 0
                                                  : static_cast<u32>((kWindowEnd - begin) / 4);
                        check(d, CheckKind::Window, wc + first_out,
                              "write of words {}..{} from tile {} at {:#x} reaches "
                              "outside the exchange window",
                              i, i + len - 1, cap.sender, begin);
                    }
                    // Only participants have a region end; the first run whose last word is
                    // written at or after it is reported, once per receiver.
                    if (participant && !late_reported &&
                        wc + static_cast<i64>(len) - 1 >= rt.log.end) {
                        late_reported = true;
                        check(d, CheckKind::LateWrite, wc + len - 1,
                              "write at epoch cycle {} after the region end {}", wc + len - 1,
                              rt.log.end);
                    }
                    *rp += len;
                    // rp has just advanced by the whole run, words dropped outside the window
                    // included, and the PIC in force now counts as used.
                    pic_used = true;
                }
                i += len;
            }
        }
        // After the last write, the PIC last applied is reported if no write followed it, and
        // every PIC after the last write cycle is reported as well.
        if (!pic_used && pi > 0)
            unused(pics[pi - 1]);
        for (; pi < pics.size(); ++pi)
            unused(pics[pi]);
        // The final pointer, possibly still unset, is stored on the tile, and only words that
        // landed are added to excnt.
        rt.rp = rp;
        rt.excnt += count;
        // Two writes to one word.
        std::vector<const Chunk*> sorted;
        for (usize c = first_chunk[ri]; c < chunks.size(); ++c)
            sorted.push_back(&chunks[c]);
        // After sorting by destination word only adjacent pairs need checking: a chunk that
        // overlaps any later one also overlaps the next, which starts no later. Only the first
        // overlap is reported, at the later of the two write cycles.
        std::sort(sorted.begin(), sorted.end(),
                  [](const Chunk* a, const Chunk* b) { return a->word < b->word; });
        for (usize c = 1; c < sorted.size(); ++c) {
            if (sorted[c]->word < sorted[c - 1]->word + sorted[c - 1]->count) {
                check(d, CheckKind::OverlappingWrites,
                      std::max(sorted[c]->write, sorted[c - 1]->write),
                      "word address {:#x} written by tiles {} and {}", sorted[c]->word,
                      sorted[c - 1]->sender, sorted[c]->sender);
                break;
            }
        }
    }
    first_chunk[receivers.size()] = static_cast<u32>(chunks.size());

    // Lost words: every word of every stream captured somewhere.
    for (Stream& st : streams) {
        auto& cov = st.covered;
        // Ranges are merged in order and the holes, plus any tail after the last range, are
        // reported. Example: a 10-word send covered by [0,4) and [6,10) reports words 4..5 at send
        // cycle start + 4.
        std::sort(cov.begin(), cov.end());
        u32 next = 0;
        std::vector<std::pair<u32, u32>> gaps;
        for (const auto& [a, b] : cov) {
            if (a > next)
                gaps.push_back({next, a});
            next = std::max(next, b);
        }
        if (next < st.send.count)
            gaps.push_back({next, st.send.count});
        for (const auto& [a, b] : gaps) {
            auto& near = listeners[st.sender];
            // Sorting and deduplicating again for a later gap of the same sender changes nothing.
            std::sort(near.begin(), near.end());
            near.erase(std::unique(near.begin(), near.end()), near.end());
            std::string also;
            for (u32 n : near)
                also += fmt::format("{}{}", also.empty() ? "" : ", ", n);
            check(st.sender, CheckKind::LostWord, st.send.start + a,
                  "words {}..{} of the send of {} words from word address {:#x} at "
                  "epoch cycle {} reached no mux{}",
                  a, b - 1, st.send.count, st.send.word, st.send.start,
                  also.empty() ? ""
                               : fmt::format(" (two senders on one receiver? "
                                             "tiles listening to it at other "
                                             "cycles: {})",
                                             also));
        }
    }

    // Without chunks no memory changes at all.
    if (chunks.empty())
        return;

    // Relays: tiles whose received words overlap words they send.
    std::vector<bool> relays(kTileCount, false);
    bool relay = false;
    // A receiver relays when one of its sends covers a word that some chunk writes into it this
    // epoch; the scan stops at the first such overlap. Only receivers can relay, since only they
    // own chunks.
    for (usize ri = 0; ri < receivers.size(); ++ri) {
        const u32 d = receivers[ri];
        const auto [first, count] = streams_of[d];
        for (u32 si = first; si < first + count && !relays[d]; ++si) {
            const SendRecord& s = streams[si].send;
            for (u32 c = first_chunk[ri]; c < first_chunk[ri + 1]; ++c) {
                if (chunks[c].word < s.word + s.count &&
                    s.word < chunks[c].word + chunks[c].count) {
                    relays[d] = true;
                    relay = true;
                    break;
                }
            }
        }
    }

    // Each receiver's chunks in write order, copied from `value(chunk)`.
    const auto apply = [&](const auto& value) {
        // Receivers run in parallel, each writing only its own tile's SRAM; its chunks go in
        // write-cycle order, stable so that equal cycles keep build order, and where they overlap
        // the later write wins. buffer is per thread, so one allocation serves every chunk a
        // worker copies.
        pool.for_each(receivers.size(), [&](usize ri) {
            const u32 a = first_chunk[ri];
            const u32 b = first_chunk[ri + 1];
            if (a == b)
                return;
            std::vector<u32> order;
            for (u32 c = a; c < b; ++c)
                order.push_back(c);
            std::stable_sort(order.begin(), order.end(),
                             [&](u32 x, u32 y) { return chunks[x].write < chunks[y].write; });
            thread_local std::vector<u32> buffer;
            Tile& dst = tiles[receivers[ri]];
            for (u32 c : order) {
                const u32* words = value(c, buffer);
                dst.sram.write_words(chunks[c].word * 4, words, chunks[c].count);
            }
        });
    };

    if (!relay) {
        // With no relay, no receiver writes into a word it sends, so reading each source from the
        // sender's SRAM during the parallel copies is not affected by this epoch's writes.
        apply([&](u32 c, std::vector<u32>& buffer) {
            buffer.resize(chunks[c].count);
            tiles[chunks[c].sender].sram.read_words(chunks[c].source * 4, buffer.data(),
                                                    chunks[c].count);
            return buffer.data();
        });
        return;
    }

    // A word sent by a relaying tile carries what was written into it before
    // its send (and after the written word's own send); every other word is
    // its sender's memory as it stands. Only words of relaying tiles are
    // resolved one by one.
    std::vector<std::vector<u32>> values(chunks.size());
    // Only chunks from relaying senders get a state entry; the others stay empty and their words
    // keep the memory read below.
    std::vector<std::vector<u8>> state(chunks.size());  // relayed words: 0 open, 1 busy, 2 done
    // Keys pack the tile into the high 32 bits and the word address into the low 32; only writes
    // into relaying tiles are indexed, as only their words can be re-sent.
    std::unordered_map<u64, std::vector<std::pair<u32, u32>>> into;  // tile:word -> (chunk, i)
    for (u32 c = 0; c < chunks.size(); ++c) {
        const Chunk& ch = chunks[c];
        values[c].resize(ch.count);
        tiles[ch.sender].sram.read_words(ch.source * 4, values[c].data(), ch.count);
        if (relays[ch.sender])
            state[c].assign(ch.count, 0);
        if (relays[ch.receiver]) {
            for (u32 i = 0; i < ch.count; ++i)
                into[u64{ch.receiver} << 32 | (ch.word + i)].push_back({c, i});
        }
    }
    std::vector<std::tuple<u32, u32, i64>> flagged;  // tile, word address, send cycle
    // Among writes into the sent word, resolve takes the latest one whose write cycle and own send
    // cycle both precede this word's send and which is not on the current recursion path, and
    // resolves its value recursively; any other write marks a causality hazard, and without a
    // suitable write the memory value stays. Example: a word sent at 40 and written at 30 and 35
    // takes the value of the write at 35; a write at 45 is flagged.
    const std::function<u32(u32, u32)> resolve = [&](u32 c, u32 i) -> u32 {
        if (state[c].empty() || state[c][i] == 2)
            return values[c][i];
        const Chunk& ch = chunks[c];
        const i64 send = ch.send + i;
        // Marking the word busy before recursing stops a cycle of relays from recursing forever: a
        // write still being resolved is treated as a hazard rather than followed.
        state[c][i] = 1;
        const auto it = into.find(u64{ch.sender} << 32 | (ch.source + i));
        if (it != into.end()) {
            std::optional<std::pair<u32, u32>> best;
            bool hazard = false;
            for (const auto& [e, k] : it->second) {
                const i64 write = chunks[e].write + k;
                const bool busy = !state[e].empty() && state[e][k] == 1;
                if (write < send && chunks[e].send + k < send && !busy) {
                    if (!best || chunks[best->first].write + best->second < write)
                        best = std::pair{e, k};
                } else {
                    hazard = true;
                }
            }
            if (best)
                values[c][i] = resolve(best->first, best->second);
            if (hazard)
                flagged.push_back({ch.sender, ch.source + i, send});
        }
        state[c][i] = 2;
        return values[c][i];
    };
    // Words already done return at once, so each relayed word is resolved only once however many
    // chains reach it.
    for (u32 c = 0; c < chunks.size(); ++c) {
        for (u32 i = 0; i < chunks[c].count && !state[c].empty(); ++i)
            resolve(c, i);
    }
    std::sort(flagged.begin(), flagged.end());
    flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
    // After sorting, flags are grouped by tile into one Causality check per tile that counts its
    // distinct (word, send) entries and names the lowest word address with its send cycle.
    for (usize i = 0; i < flagged.size();) {
        const auto [tile, word, send] = flagged[i];
        usize j = i;
        while (j < flagged.size() && std::get<0>(flagged[j]) == tile)
            ++j;
        check(tile, CheckKind::Causality, send,
              "{} words from word address {:#x} on are sent in the epoch that "
              "writes them, but not after their write",
              j - i, word);
        i = j;
    }
    // The second copy uses the resolved values; chunks from non-relaying senders carry the memory
    // read taken before any write.
    apply([&](u32 c, std::vector<u32>&) { return values[c].data(); });
}

}  // namespace vuq::sim::detail
