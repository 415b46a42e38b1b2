// The host exchange engine: parses the words a tile sends in host mode
// (request bitmaps, packet headers, tile-to-host payloads), serves host-to-tile
// reads into the tile's window, and closes each host interval with its checks
// and the buffered tile-to-host writes, applied in tile order.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <variant>

#include "engine/internal.hpp"

namespace vuq::sim::detail {

namespace {

// A decoded two-word packet header: direction, whether it ends a host-to-tile transfer, host byte
// offset, payload length in bytes and, for host-to-tile only, the tile address the read lands at.
struct Header {
    bool to_tile;
    bool last;
    u64 offset;
    u32 bytes;
    u32 window;
};

// The parsed header, or the reason it is malformed.
std::variant<Header, std::string> parse_header(u32 tile, u32 w0, u32 w1) {
    // Bit 31 of the first word marks a packet header; without it the pair cannot be a header.
    if ((w0 >> 31) == 0)
        return fmt::format("header word {:#010x} without its packet bit", w0);
    // Bits 10..14 and bit 28 of the first word are reserved and must be zero.
    if ((w0 & 0x7C00) != 0 || (w0 & (1u << 28)) != 0)
        return fmt::format("header word {:#010x} with reserved bits set", w0);
    // Bits 15..25 of the first word must equal the tile id, and bit 31 of the second word must
    // equal the tile's low bit.
    if (((w0 >> 15) & 0x7FF) != tile || (w1 >> 31) != (tile & 1))
        return fmt::format("header {:#010x} {:#010x} names another tile", w0, w1);
    Header h{};
    h.to_tile = ((w0 >> 30) & 1) != 0;
    const bool long_packet = ((w0 >> 29) & 1) != 0;
    const u32 last = (w0 >> 26) & 3;
    // The length field is the low 4 bits of the second word. Long packets count 64-byte units,
    // with 0 meaning 16 units (1024 bytes). Short packets count 4-byte words, so 0 gives 0 bytes.
    // For example, length 3 gives 192 bytes long and 12 bytes short.
    const u32 unit = long_packet ? 64 : 4;
    const u32 length = w1 & 0xF;
    h.bytes = long_packet ? (length == 0 ? 16 : length) * 64 : length * 4;
    // The 27-bit field at bits 4..30 is scaled by the same unit, so field 5 on a long packet is
    // host offset 320.
    h.offset = u64{(w1 >> 4) & 0x7FFFFFF} * unit;
    if (h.to_tile) {
        // A host-to-tile header needs bit 9 set and a two-bit last field of 0 or 3; only 3 ends
        // the transfer.
        if (((w0 >> 9) & 1) == 0 || (last != 0 && last != 3))
            return fmt::format("host-to-tile header word {:#010x} malformed", w0);
        h.last = last == 3;
        // The low 9 bits pick a 32-byte slot in the window, so index 2 lands at kWindowBegin + 64.
        h.window = kWindowBegin + 32 * (w0 & 0x1FF);
    } else {
        // A tile-to-host header needs bit 9 clear, a zero slot field, a zero last field and a
        // non-empty payload. A zero-length host-to-tile packet passes, but a zero-length
        // tile-to-host packet does not.
        if (((w0 >> 9) & 1) != 0 || (w0 & 0x1FF) != 0 || last != 0 || h.bytes == 0)
            return fmt::format("tile-to-host header word {:#010x} malformed", w0);
    }
    return h;
}

}  // namespace

// Records stay in interval order in the deque. A new one is opened only for the tile's first
// traffic in interval t.h, and the tile is then listed under that interval for
// close_host_interval. The lock is needed because tiles on other workers add to the same map.
HostRecord& Machine::host_record(Tile& t) {
    if (t.host_records.empty() || t.host_records.back().interval != t.h) {
        t.host_records.push_back(HostRecord{});
        t.host_records.back().interval = t.h;
        std::lock_guard lock(host_mutex);
        point_host_active[t.h].push_back(t.id);
    }
    return t.host_records.back();
}

void Machine::tile_check(Tile& t, CheckKind kind, u64 cycle, std::string message) {
    t.exstat |= kExstatHost;
    // The reason is built before the message is moved into the pending check on the next line.
    std::string reason = fmt::format("{}: {}", check_kind_name(kind), message);
    t.new_checks.push_back(PendingCheck{kind, t.h, cycle, std::move(message)});
    if (options.strict)
        fault(t, kExceptionExerr, std::move(reason), 0);
}

void Machine::host_send(Tile& t, u32 word_address, u32 count) {
    // Words go one cycle apart. Sending stops early once context 0 leaves the running state, for
    // example after host_word faults.
    for (u32 i = 0; i < count && t.ctx[0].state == kStateRunning; ++i) {
        const u32 address = (word_address + i) * 4;
        host_word(t, t.sram.load(address), address, t.cycle + i);
    }
}

// A per-tile state machine. In Idle, the first word is stored and the state becomes Request or
// Header depending on request_pending. The second word completes that pair, and a tile-to-host
// header then takes its payload words in Payload.
void Machine::host_word(Tile& t, u32 word, u32 source, u64 cycle) {
    HostStream& s = t.stream;
    switch (s.state) {
        case HostStream::State::Idle:
            s.word0 = word;
            s.state = t.request_pending ? HostStream::State::Request : HostStream::State::Header;
            return;
        case HostStream::State::Request: {
            s.state = HostStream::State::Idle;
            t.request_pending = false;
            const u32 w0 = s.word0;
            const int bits = std::popcount(w0 & 0xFFFFFF) + std::popcount(word);
            // Across the low 24 bits of the first word and all 32 bits of the second, exactly one
            // bit must be set. The first word's top byte must be zero, and the tile id may use
            // only the bits in 0x3D.
            if ((w0 >> 24) != 0 || bits != 1 || (t.id & 0x3D) != t.id) {
                fault(t, kExceptionExconf,
                      fmt::format("malformed host request {:#010x} {:#010x}", w0, word), word);
                return;
            }
            // A bit in the first word gives index 0..23; a bit in the second word gives 24..55.
            const u32 index = w0 != 0 ? static_cast<u32>(std::countr_zero(w0))
                                      : 24 + static_cast<u32>(std::countr_zero(word));
            // The target is id + 64 * (index / 2) + 2 * (index % 2); for tile 4 and index 3 that
            // is 4 + 64 + 2 = 70.
            host_record(t).requested.push_back(t.id + 64 * (index >> 1) + 2 * (index & 1));
            return;
        }
        case HostStream::State::Header: {
            s.state = HostStream::State::Idle;
            const auto parsed = parse_header(t.id, s.word0, word);
            if (const auto* reason = std::get_if<std::string>(&parsed)) {
                fault(t, kExceptionExconf, *reason, word);
                return;
            }
            const Header& h = std::get<Header>(parsed);
            if (h.to_tile) {
                // Host-to-tile packets carry no payload words, so the stream returns to Idle and
                // the read is served now.
                host_deliver(t, s.word0, word, cycle);
                return;
            }
            HostRecord& rec = host_record(t);
            ++rec.packets;
            // The written range is recorded from the header's declared length, before any payload
            // word arrives.
            rec.ranges.push_back({h.offset, h.offset + h.bytes, true});
            s.state = HostStream::State::Payload;
            // Lengths are multiples of 4 and never zero here, so remaining starts at 1 or more and
            // the decrement below cannot wrap.
            s.remaining = h.bytes / 4;
            s.offset = h.offset;
            return;
        }
        case HostStream::State::Payload:
            // Payload words are only buffered. close_host_interval applies them to the host,
            // tagged with their SRAM byte address.
            host_record(t).writes.push_back({s.offset, word, source});
            s.offset += 4;
            if (--s.remaining == 0)
                s.state = HostStream::State::Idle;
            return;
    }
}

void Machine::host_deliver(Tile& t, u32 w0, u32 w1, u64 cycle) {
    // The words were validated by host_word before this call, so the variant always holds a
    // Header.
    const Header h = std::get<Header>(parse_header(t.id, w0, w1));
    HostRecord& rec = host_record(t);
    ++rec.packets;
    rec.transfer_open = !h.last;
    // Delivery begins no earlier than kHostReadLatency after the header and not before an earlier
    // delivery frees the port.
    const u64 start = std::max(cycle + kHostReadLatency, t.port_free);
    // A zero-byte packet still costs one word of port time and one receive count.
    u32 words = 1;
    if (h.bytes != 0) {
        // The sum is taken in 64 bits. A slot near the top fails, for example 0x53FE0 + 64 =
        // 0x54020 > 0x54000. On this return, port time and the receive count stay unchanged.
        if (h.window + u64{h.bytes} > kHostWindowEnd) {
            tile_check(t, CheckKind::HostPacket, cycle,
                       fmt::format("host read of {} bytes at {:#x} runs past the window", h.bytes,
                                   h.window));
            return;
        }
        // The buffer is reused per worker thread, so repeated reads do not allocate.
        thread_local std::vector<u8> buffer;
        buffer.resize(h.bytes);
        bool ok = false;
        {
            // Tiles running on several workers share the host object, so reads are serialised.
            std::lock_guard lock(host_mutex);
            ok = host != nullptr && host->read(h.offset, buffer);
        }
        if (!ok) {
            rec.refused = true;
            tile_check(t, CheckKind::HostPacket, cycle,
                       fmt::format("host refused the read of {} bytes at host offset {:#x}",
                                   h.bytes, h.offset));
            return;
        }
        t.sram.write_bytes(h.window, buffer.data(), h.bytes);
        rec.ranges.push_back({h.offset, h.offset + h.bytes, false});
        words = h.bytes / 4;
    }
    // For example, with a header at cycle 1000, an idle port and 64 bytes: start = 1768, port_free
    // = 1784 and last_delivery = 1783.
    t.port_free = start + words;
    t.last_delivery = start + words - 1;
    t.delivered = true;
    t.hrc -= words;
    if (t.hrc < 0) {
        fault(t, kExceptionExerr,
              fmt::format("host delivery of {} words drives the receive count below 0", words), w0);
    }
}

// Takes the records of every tile with traffic in interval j, runs the interval checks, then
// applies the buffered writes.
void Machine::close_host_interval(u64 j, u64 release_cycle) {
    std::vector<u32> active;
    if (const auto it = point_host_active.find(j); it != point_host_active.end()) {
        active = std::move(it->second);
        point_host_active.erase(it);
    }
    // Sorting gives ascending tile order, so writes are applied in tile order; unique guards
    // against an id listed twice.
    std::sort(active.begin(), active.end());
    active.erase(std::unique(active.begin(), active.end()), active.end());
    if (active.empty())
        return;
    std::vector<std::pair<u32, HostRecord>> records;
    for (u32 id : active) {
        Tile& t = tiles[id];
        // Records for intervals before j are dropped unchecked, records for j are moved out, and
        // later intervals stay queued.
        while (!t.host_records.empty() && t.host_records.front().interval <= j) {
            if (t.host_records.front().interval == j)
                records.emplace_back(id, std::move(t.host_records.front()));
            t.host_records.pop_front();
        }
    }
    const auto check = [&](u32 tile, CheckKind kind, std::string message) {
        record_check(tile, kind, std::nullopt, j, release_cycle, std::move(message));
    };
    // Any traffic in an odd interval is flagged. Request pairing is checked only for even j above
    // 0, while interval 0 gets only the conflict check and the writes.
    if (j % 2 == 1) {
        for (const auto& [id, rec] : records)
            check(id, CheckKind::HostInterval, "host traffic between phases");
    } else if (j > 0) {
        const auto sent = [&](u32 tile) {
            for (const auto& [id, rec] : records) {
                if (id == tile && rec.packets > 0)
                    return true;
            }
            return false;
        };
        for (const auto& [id, rec] : records) {
            for (u32 target : rec.requested) {
                if (!sent(target)) {
                    check(id, CheckKind::HostRequest,
                          fmt::format("request for tile {}, which sent no packets", target));
                }
            }
        }
        for (const auto& [id, rec] : records) {
            if (rec.packets == 0)
                continue;
            // Every sending tile must be named by exactly one request across the interval, so
            // duplicate requests also fail.
            usize named = 0;
            for (const auto& [other, orec] : records)
                named += static_cast<usize>(
                    std::count(orec.requested.begin(), orec.requested.end(), id));
            if (named != 1) {
                check(id, CheckKind::HostRequest,
                      fmt::format("packets sent under {} requests instead of one", named));
            }
            if (rec.transfer_open)
                check(id, CheckKind::HostInterval, "host-to-tile transfer without its last packet");
            // The receive count is read from the tile's current state at close time.
            if (tiles[id].hrc != 0) {
                check(id, CheckKind::HostInterval,
                      fmt::format("receive count {} at the close point", tiles[id].hrc));
            }
        }
    }
    // Two tiles touching the same host bytes, at least one of them writing.
    struct Span {
        u64 begin, end;
        u32 tile;
        bool write;
    };
    std::vector<Span> spans;
    for (const auto& [id, rec] : records) {
        for (const HostRange& r : rec.ranges)
            spans.push_back({r.begin, r.end, id, r.write});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.tile < b.tile;
    });
    for (usize a = 0; a < spans.size(); ++a) {
        // Because spans are sorted by begin, each overlapping pair is seen once, and the
        // later-starting span's tile is blamed. For example, if A reads [0,64) and B writes
        // [32,96), B is flagged for 0x20..0x40.
        for (usize b = a + 1; b < spans.size() && spans[b].begin < spans[a].end; ++b) {
            if (spans[a].tile != spans[b].tile && (spans[a].write || spans[b].write)) {
                check(spans[b].tile, CheckKind::HostConflict,
                      fmt::format("host bytes {:#x}..{:#x} also {} by tile {}", spans[b].begin,
                                  std::min(spans[a].end, spans[b].end),
                                  spans[a].write ? "written" : "read", spans[a].tile));
            }
        }
    }
    // Writes land in ascending tile order and, within a tile, in arrival order. Each tile gets
    // only its first refusal reported; with no host attached, every write counts as refused.
    for (const auto& [id, rec] : records) {
        bool refused = false;
        for (const HostWrite& w : rec.writes) {
            const bool ok = host != nullptr && host->write(w.offset, w.word, id, w.source);
            if (!ok && !refused) {
                refused = true;
                check(id, CheckKind::HostPacket,
                      fmt::format("host refused the payload word at host offset {:#x}", w.offset));
            }
        }
    }
}

}  // namespace vuq::sim::detail
