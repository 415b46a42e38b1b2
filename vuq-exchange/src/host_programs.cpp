// Tile programs of the three host roles. Special register 160 selects the
// tile's host mux for the length of a host operation and is set back to 1600
// afterwards; register 166 tells the exchange how many payload words a target
// expects. Every header and bitmap goes out as one two-word send.
#include "host_packets.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::exchange {

namespace {

constexpr u8 host_mux_register = 160;
constexpr u8 payload_words_register = 166;
constexpr u32 released_mux = 1600;
constexpr u32 xreq_entry_sync = sync15_word;
constexpr u32 target_entry_sync = sync7_word;
// Two request words of which the first uses only its low 24 bits.
constexpr u32 bitmap_first_word_bits = 24;
constexpr u32 bitmap_bits = 56;
// A bitmap or a header: two words.
constexpr u32 pair_minus_one = 1;
constexpr u32 broadcast_direction = 3;

Result<u32> send_pair(u32 byte_address) {
    return encode_send(pair_minus_one, broadcast_direction, byte_address / 4);
}

bool ends_with_return(std::span<const u32> operation) {
    return !operation.empty() && operation.back() == return_word;
}

// Selects the tile's host mux and waits for the operation's sync.
std::vector<u32> prologue(u32 mux, u32 entry_sync) {
    return {setzi_m(8, mux), put_special_from_m8(host_mux_register), entry_sync};
}

void append_epilogue(std::vector<u32>& words) {
    words.push_back(target_entry_sync);
    words.push_back(setzi_m(8, released_mux));
    words.push_back(put_special_from_m8(host_mux_register));
    words.push_back(return_word);
}

}  // namespace

Result<TileToHostProgram> assemble_host_xreq_program(u16 target_physical_tile, u32 packet_address) {
    VUQ_TRY(validate_host_tile(target_physical_tile));
    if (packet_address % 8 != 0)
        return host_packet();
    const u32 index = (u32{target_physical_tile} >> 6) * 2 + ((target_physical_tile >> 1) & 1);
    // Targets past the two bitmap words cannot be requested at all.
    if (index >= bitmap_bits)
        return host_packet();
    std::vector<u32> bitmap(2, 0);
    if (index < bitmap_first_word_bits) {
        bitmap[0] = u32{1} << index;
    } else {
        bitmap[1] = u32{1} << (index - bitmap_first_word_bits);
    }
    VUQ_TRY_ASSIGN(const u32 send, send_pair(packet_address));
    return TileToHostProgram{{send, return_word}, std::move(bitmap)};
}

Result<TileToHostProgram> assemble_host_to_tile_target_program(u16 physical_tile, u32 tile_address,
                                                               u32 host_offset, u32 bytes,
                                                               u32 packet_address) {
    VUQ_TRY_ASSIGN(const auto chunks,
                   plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
    if (packet_address % 8 != 0)
        return host_packet();
    VUQ_TRY_ASSIGN(const u32 first_send, send_pair(packet_address));

    TileToHostProgram program;
    program.instructions = {setzi_m(8, bytes / 4), put_special_from_m8(payload_words_register),
                            first_send};
    for (usize i = 1; i < chunks.size(); ++i) {
        program.instructions.push_back(send_off(pair_minus_one, broadcast_direction, 0));
    }
    program.instructions.push_back(sync0_word);
    program.instructions.push_back(return_word);

    for (usize i = 0; i < chunks.size(); ++i) {
        const HostPacketHeader& header = chunks[i].header;
        // Only the last header keeps the opcode bits that end the transfer.
        const bool last = i + 1 == chunks.size();
        program.packet_words.push_back(last ? header.word0 : header.word0 & 0xF3FF'FFFF);
        program.packet_words.push_back(header.word1);
    }
    return program;
}

Result<std::vector<u32>> tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                                          u32 packet_address, u32 close_address) {
    if (chunks.empty() || packet_address % 8 != 0)
        return host_packet();
    std::vector<u32> words{setzi_m(8, 1), put_special_from_m8(payload_words_register)};
    for (usize i = 0; i < chunks.size(); ++i) {
        const auto header_address = checked_add<u32>(packet_address, static_cast<u32>(8 * i));
        if (!header_address)
            return host_packet();
        VUQ_TRY_ASSIGN(const u32 header, send_pair(*header_address));
        VUQ_TRY_ASSIGN(const u32 payload, encode_send(chunks[i].bytes / 4 - 1, broadcast_direction,
                                                      chunks[i].tile_address / 4));
        words.push_back(header);
        words.push_back(payload);
    }
    VUQ_TRY_ASSIGN(const u32 close, send_pair(close_address));
    words.push_back(delay(1));
    words.push_back(close);
    words.push_back(sync0_word);
    words.push_back(return_word);
    return words;
}

Result<TileToHostProgram> assemble_tile_to_host_target_program(u16 physical_tile, u32 tile_address,
                                                               u32 host_offset, u32 bytes,
                                                               u32 packet_address,
                                                               u32 command_address) {
    VUQ_TRY_ASSIGN(const auto chunks,
                   plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
    if (packet_address % 8 != 0)
        return host_packet();

    TileToHostProgram program;
    for (const HostTransferChunk& chunk : chunks) {
        program.packet_words.push_back(chunk.header.word0);
        program.packet_words.push_back(chunk.header.word1);
    }
    const auto close_offset = checked_mul<u32>(4, static_cast<u32>(program.packet_words.size()));
    const auto close_address =
        close_offset ? checked_add(packet_address, *close_offset) : std::nullopt;
    if (!close_address)
        return host_packet();
    VUQ_TRY_ASSIGN(const HostPacketHeader closing,
                   zero_byte_read_packet(physical_tile, command_address));
    program.packet_words.push_back(closing.word0);
    program.packet_words.push_back(closing.word1);

    VUQ_TRY_ASSIGN(program.instructions,
                   tile_to_host_target_instructions(chunks, packet_address, *close_address));
    return program;
}

Result<std::vector<u32>> wrap_host_operation(u16 tile, std::span<const u32> operation,
                                             u32 entry_sync) {
    if (!ends_with_return(operation)) {
        return std::unexpected(ExchangeError::schedule("host target operation return"));
    }
    VUQ_TRY_ASSIGN(const u32 mux, host_mux_for_tile(tile));
    std::vector<u32> words = prologue(mux, entry_sync);
    words.insert(words.end(), operation.begin(), operation.end() - 1);
    append_epilogue(words);
    return words;
}

Result<std::vector<u32>> wrap_host_xreq_operation(u16 physical_tile,
                                                  std::span<const u32> operation) {
    return wrap_host_operation(physical_tile, operation, xreq_entry_sync);
}

Result<std::vector<u32>> wrap_host_target_operation(u16 physical_tile,
                                                    std::span<const u32> operation) {
    return wrap_host_operation(physical_tile, operation, target_entry_sync);
}

Result<std::vector<u32>> wrap_combined_host_operation(u16 physical_tile,
                                                      std::span<const u32> operation,
                                                      u32 xreq_packet_address) {
    if (!ends_with_return(operation)) {
        return std::unexpected(ExchangeError::schedule("local host operation return"));
    }
    const auto body = operation.first(operation.size() - 1);
    if (body.size() < 2 || xreq_packet_address % 8 != 0) {
        return std::unexpected(ExchangeError::schedule("local host operation prefix"));
    }
    VUQ_TRY_ASSIGN(const u32 mux, host_mux_for_tile(physical_tile));
    VUQ_TRY_ASSIGN(const u32 request, send_pair(xreq_packet_address));
    std::vector<u32> words = prologue(mux, xreq_entry_sync);
    words.insert(words.end(), body.begin(), body.begin() + 2);
    words.push_back(request);
    words.insert(words.end(), body.begin() + 2, body.end());
    append_epilogue(words);
    return words;
}

}  // namespace vuq::exchange
