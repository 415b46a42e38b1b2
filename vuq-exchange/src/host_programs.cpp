// Tile programs of the three host roles. Special register 160 selects the
// tile's host mux for the length of a host operation and is set back to 1600
// afterwards; register 166 tells the exchange how many payload words a target
// expects. Every header and bitmap goes out as one two-word send.
#include <array>

#include "host_packets.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::exchange {

namespace {

// The special register that holds the host mux selection while a host operation runs.
constexpr u8 host_mux_register = 160;
constexpr u8 payload_words_register = 166;
// The value the epilogue writes back to register 160 once the operation ends.
constexpr u32 released_mux = 1600;
// Request operations wait on the first of these syncs and target operations on the second. Every
// epilogue, whichever the wrap, waits on the target one.
constexpr u32 xreq_entry_sync = sync15_word;
constexpr u32 target_entry_sync = sync7_word;
// Two request words of which the first uses only its low 24 bits.
constexpr u32 bitmap_first_word_bits = 24;
// 24 bits of the first word plus 32 of the second.
constexpr u32 bitmap_bits = 56;
// A bitmap or a header: two words.
constexpr u32 pair_minus_one = 1;
// Every send built in this file uses this direction field.
constexpr u32 broadcast_direction = 3;

// Sends the two words at byte_address as a word number. encode_send accepts word numbers only up
// to 0x3'FFFF, so byte addresses from 0x10'0000 on fail. Where the caller has checked 8-byte
// alignment, nothing is lost to the division.
Result<u32> send_pair(u32 byte_address) {
    return encode_send(pair_minus_one, broadcast_direction, byte_address / 4);
}

// Wrapping replaces this final return with the epilogue's own, so an operation without one is
// rejected.
bool ends_with_return(std::span<const u32> operation) {
    return !operation.empty() && operation.back() == return_word;
}

// Selects the tile's host mux and waits for the operation's sync.
void append_prologue(std::vector<u32>& words, u32 mux, u32 entry_sync) {
    // The mux travels through m8 into register 160, so m8 is overwritten by every wrapped
    // operation.
    words.push_back(setzi_m(8, mux));
    words.push_back(put_special_from_m8(host_mux_register));
    words.push_back(entry_sync);
}

void append_epilogue(std::vector<u32>& words) {
    // Waits on the target sync before putting 1600 back into register 160, then returns.
    words.push_back(target_entry_sync);
    words.push_back(setzi_m(8, released_mux));
    words.push_back(put_special_from_m8(host_mux_register));
    words.push_back(return_word);
}

// The header send and the payload send of packet `index` of a tile-to-host
// transfer whose headers lie in pairs from `packet_address` on.
Result<std::array<u32, 2>> tile_to_host_packet_sends(const HostTransferChunk& chunk, usize index,
                                                     u32 packet_address) {
    // Headers lie 8 bytes apart, one two-word pair each, so header i sits at packet_address + 8 *
    // i. The sum is checked against 32-bit overflow.
    const auto header_address = checked_add<u32>(packet_address, static_cast<u32>(8 * index));
    if (!header_address)
        return host_packet();
    VUQ_TRY_ASSIGN(const u32 header, send_pair(*header_address));
    // Sends the chunk's whole payload from its tile address. For example, 256 bytes at 0x1000
    // gives count 63 and base word 0x400, and 63 is the largest count encode_send accepts.
    VUQ_TRY_ASSIGN(const u32 payload,
                   encode_send(chunk.bytes / 4 - 1, broadcast_direction, chunk.tile_address / 4));
    return std::array<u32, 2>{header, payload};
}

void append_tile_to_host_close(std::vector<u32>& words, u32 close) {
    // One delay cycle, then the send of the closing header, then a sync0 wait and the return.
    words.push_back(delay(1));
    words.push_back(close);
    words.push_back(sync0_word);
    words.push_back(return_word);
}

// The words the operation's host mux selection and restoration add.
constexpr usize wrap_words = 7;

}  // namespace

// Builds a program that sends a two-word bitmap at packet_address with one bit set for the target.
// The index is (tile >> 6) * 2 + ((tile >> 1) & 1). Tile 130 gives 5, bit 0x20 of the first word;
// tile 1000 gives 30, bit 6 of the second word. Tiles with tile >> 6 of 28 or more reach index 56
// and fail.
Result<void> assemble_host_xreq_program(u16 target_physical_tile, u32 packet_address,
                                        TileToHostProgram& program) {
    VUQ_TRY(validate_host_tile(target_physical_tile));
    if (packet_address % 8 != 0)
        return host_packet();
    const u32 index = (u32{target_physical_tile} >> 6) * 2 + ((target_physical_tile >> 1) & 1);
    // Targets past the two bitmap words cannot be requested at all.
    if (index >= bitmap_bits)
        return host_packet();
    VUQ_TRY_ASSIGN(const u32 send, send_pair(packet_address));
    const bool first_word = index < bitmap_first_word_bits;
    const u32 bit = u32{1} << (first_word ? index : index - bitmap_first_word_bits);
    // Both vectors are replaced only after every check has passed, so a failing call leaves the
    // program as it was.
    program.instructions.assign({send, return_word});
    program.packet_words.assign({first_word ? bit : 0, first_word ? 0 : bit});
    return {};
}

// Builds into a fresh program, so a failure leaves nothing for the caller to discard.
Result<TileToHostProgram> assemble_host_xreq_program(u16 target_physical_tile, u32 packet_address) {
    TileToHostProgram program;
    VUQ_TRY(assemble_host_xreq_program(target_physical_tile, packet_address, program));
    return program;
}

// Stores the headers in packet_words in cutting order, then emits a program that writes the
// transfer's word count to register 166 and sends every header pair from packet_address on.
// Packet-rule failures are reported before a misaligned packet_address. Once cutting has begun, a
// failure can leave packet_words partly rewritten.
Result<void> assemble_host_to_tile_target_program(u16 physical_tile, u32 tile_address,
                                                  u32 host_offset, u32 bytes, u32 packet_address,
                                                  TileToHostProgram& program) {
    VUQ_TRY_ASSIGN(HostTransferCursor cursor,
                   HostTransferCursor::start(HostDirection::HostToTile, physical_tile, tile_address,
                                             host_offset, bytes));
    std::vector<u32>& packets = program.packet_words;
    packets.clear();
    while (!cursor.done()) {
        VUQ_TRY_ASSIGN(const HostTransferChunk chunk, cursor.next());
        // Only the last header keeps the opcode bits that end the transfer.
        if (!packets.empty())
            packets[packets.size() - 2] &= 0xF3FF'FFFF;
        packets.push_back(chunk.header.word0);
        packets.push_back(chunk.header.word1);
    }
    if (packet_address % 8 != 0)
        return host_packet();
    VUQ_TRY_ASSIGN(const u32 first_send, send_pair(packet_address));

    // start guarantees at least one packet, so sends is at least 1 and sends - 1 cannot wrap. For
    // example, 1024 bytes at offset 0 is one Long packet, giving two packet words and a five-word
    // program.
    const usize sends = packets.size() / 2;
    std::vector<u32>& words = program.instructions;
    words.clear();
    // Two setup words, sends header sends, sync0 and return make exactly sends + 4 words.
    words.reserve(sends + 4);
    // Writes the whole transfer's word count, not one packet's; for example, 1024 bytes sets 256.
    words.push_back(setzi_m(8, bytes / 4));
    words.push_back(put_special_from_m8(payload_words_register));
    words.push_back(first_send);
    // Each header after the first goes out as a send_off word with the same two-word count and
    // direction.
    words.insert(words.end(), sends - 1, send_off(pair_minus_one, broadcast_direction, 0));
    words.push_back(sync0_word);
    words.push_back(return_word);
    return {};
}

Result<TileToHostProgram> assemble_host_to_tile_target_program(u16 physical_tile, u32 tile_address,
                                                               u32 host_offset, u32 bytes,
                                                               u32 packet_address) {
    TileToHostProgram program;
    VUQ_TRY(assemble_host_to_tile_target_program(physical_tile, tile_address, host_offset, bytes,
                                                 packet_address, program));
    return program;
}

// Emits a target program from chunks already cut. Register 166 is set to 1, each chunk gets a
// header send then a payload send, and the closing send targets close_address. An empty chunk list
// or a misaligned packet_address fails; close_address passes only through send_pair's range check.
Result<std::vector<u32>> tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                                          u32 packet_address, u32 close_address) {
    if (chunks.empty() || packet_address % 8 != 0)
        return host_packet();
    std::vector<u32> words{setzi_m(8, 1), put_special_from_m8(payload_words_register)};
    for (usize i = 0; i < chunks.size(); ++i) {
        VUQ_TRY_ASSIGN(const auto sends, tile_to_host_packet_sends(chunks[i], i, packet_address));
        words.insert(words.end(), sends.begin(), sends.end());
    }
    VUQ_TRY_ASSIGN(const u32 close, send_pair(close_address));
    append_tile_to_host_close(words, close);
    return words;
}

// The packet sends go into the instructions as the packets are cut; a send
// that cannot be encoded is reported only once every packet rule has passed,
// where building the instructions from the finished packet list reports it.
Result<void> assemble_tile_to_host_target_program(u16 physical_tile, u32 tile_address,
                                                  u32 host_offset, u32 bytes, u32 packet_address,
                                                  u32 command_address, TileToHostProgram& program) {
    VUQ_TRY_ASSIGN(HostTransferCursor cursor,
                   HostTransferCursor::start(HostDirection::TileToHost, physical_tile, tile_address,
                                             host_offset, bytes));
    std::vector<u32>& packets = program.packet_words;
    std::vector<u32>& words = program.instructions;
    packets.clear();
    words.assign({setzi_m(8, 1), put_special_from_m8(payload_words_register)});
    // Starts in the success state. After a send fails, it keeps that first error; later chunks are
    // still cut and their headers stored, but no more sends are encoded.
    Result<void> sends_encoded;
    for (usize index = 0; !cursor.done(); ++index) {
        VUQ_TRY_ASSIGN(const HostTransferChunk chunk, cursor.next());
        packets.push_back(chunk.header.word0);
        packets.push_back(chunk.header.word1);
        if (!sends_encoded)
            continue;
        const auto sends = tile_to_host_packet_sends(chunk, index, packet_address);
        if (sends) {
            words.push_back((*sends)[0]);
            words.push_back((*sends)[1]);
        } else {
            sends_encoded = std::unexpected(sends.error());
        }
    }
    // Checked only after cutting, so packet-rule failures take precedence over a misaligned
    // packet_address.
    if (packet_address % 8 != 0)
        return host_packet();

    // The closing header sits right after the data headers. With three packets, packet_words holds
    // six words and the close lies at packet_address + 24, where a fourth header would go.
    const auto close_offset = checked_mul<u32>(4, static_cast<u32>(packets.size()));
    const auto close_address =
        close_offset ? checked_add(packet_address, *close_offset) : std::nullopt;
    if (!close_address)
        return host_packet();
    // The zero-byte read header uses command_address as its dummy tile address, so command_address
    // must lie in the host window at 32-byte alignment.
    VUQ_TRY_ASSIGN(const HostPacketHeader closing,
                   zero_byte_read_packet(physical_tile, command_address));
    packets.push_back(closing.word0);
    packets.push_back(closing.word1);

    // A deferred send error surfaces here, after the closing header has also been built and
    // stored.
    VUQ_TRY(sends_encoded);
    VUQ_TRY_ASSIGN(const u32 close, send_pair(*close_address));
    append_tile_to_host_close(words, close);
    return {};
}

Result<TileToHostProgram> assemble_tile_to_host_target_program(u16 physical_tile, u32 tile_address,
                                                               u32 host_offset, u32 bytes,
                                                               u32 packet_address,
                                                               u32 command_address) {
    TileToHostProgram program;
    VUQ_TRY(assemble_tile_to_host_target_program(physical_tile, tile_address, host_offset, bytes,
                                                 packet_address, command_address, program));
    return program;
}

// Rewrites words as the prologue, the operation without its final return, and the epilogue, giving
// operation.size() - 1 + 7 words. Both checks run before words is cleared, so a failing call
// leaves words untouched.
Result<void> wrap_host_operation(u16 tile, std::span<const u32> operation, u32 entry_sync,
                                 std::vector<u32>& words) {
    if (!ends_with_return(operation)) {
        return std::unexpected(ExchangeError::schedule("host target operation return"));
    }
    VUQ_TRY_ASSIGN(const u32 mux, host_mux_for_tile(tile));
    words.clear();
    words.reserve(operation.size() - 1 + wrap_words);
    append_prologue(words, mux, entry_sync);
    words.insert(words.end(), operation.begin(), operation.end() - 1);
    append_epilogue(words);
    return {};
}

// The request and target wraps differ only in the sync the prologue waits on.
Result<void> wrap_host_xreq_operation(u16 physical_tile, std::span<const u32> operation,
                                      std::vector<u32>& words) {
    return wrap_host_operation(physical_tile, operation, xreq_entry_sync, words);
}

Result<void> wrap_host_target_operation(u16 physical_tile, std::span<const u32> operation,
                                        std::vector<u32>& words) {
    return wrap_host_operation(physical_tile, operation, target_entry_sync, words);
}

Result<std::vector<u32>> wrap_host_xreq_operation(u16 physical_tile,
                                                  std::span<const u32> operation) {
    std::vector<u32> words;
    VUQ_TRY(wrap_host_xreq_operation(physical_tile, operation, words));
    return words;
}

Result<std::vector<u32>> wrap_host_target_operation(u16 physical_tile,
                                                    std::span<const u32> operation) {
    std::vector<u32> words;
    VUQ_TRY(wrap_host_target_operation(physical_tile, operation, words));
    return words;
}

// Like wrap_host_operation with the request entry sync, but it also inserts the send of the
// two-word request at xreq_packet_address after the body's first two words. For example, [a, b, c,
// return] becomes setzi, put 160, sync, a, b, request send, c, then the epilogue.
Result<void> wrap_combined_host_operation(u16 physical_tile, std::span<const u32> operation,
                                          u32 xreq_packet_address, std::vector<u32>& words) {
    if (!ends_with_return(operation)) {
        return std::unexpected(ExchangeError::schedule("local host operation return"));
    }
    const auto body = operation.first(operation.size() - 1);
    // The body needs two words ahead of the request slot, and the request pair must be 8-byte
    // aligned. Both failures share the prefix reason.
    if (body.size() < 2 || xreq_packet_address % 8 != 0) {
        return std::unexpected(ExchangeError::schedule("local host operation prefix"));
    }
    VUQ_TRY_ASSIGN(const u32 mux, host_mux_for_tile(physical_tile));
    VUQ_TRY_ASSIGN(const u32 request, send_pair(xreq_packet_address));
    // words is cleared only after every check and encoding has passed, so failures leave it
    // unchanged.
    words.clear();
    // One word more than wrap_host_operation reserves, for the request send.
    words.reserve(body.size() + 1 + wrap_words);
    append_prologue(words, mux, xreq_entry_sync);
    words.insert(words.end(), body.begin(), body.begin() + 2);
    words.push_back(request);
    words.insert(words.end(), body.begin() + 2, body.end());
    append_epilogue(words);
    return {};
}

Result<std::vector<u32>> wrap_combined_host_operation(u16 physical_tile,
                                                      std::span<const u32> operation,
                                                      u32 xreq_packet_address) {
    std::vector<u32> words;
    VUQ_TRY(wrap_combined_host_operation(physical_tile, operation, xreq_packet_address, words));
    return words;
}

}  // namespace vuq::exchange
