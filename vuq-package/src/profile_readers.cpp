// Reading the two profile files. They come from outside, like a package: the
// message library bounds-checks pointers and counts, and everything a tool
// relies on is checked here in a first pass over the whole message, before
// any record is handed out. Later passes walk the same records the same way
// with a fresh reader and skip the checks.
//
// What the library refuses is told in the words of the file, not in those of
// the library's source: a file whose framing or first record cannot be read
// is no profile at all (Capnp), a record that the library refuses breaks the
// file's rules like any other (Invalid).
//
// A list's count is a claim of the file: a list of empty structs costs the
// file one word however long it says it is. So nothing is set aside for a
// list before its entries have been checked, and what is kept of one is
// bounded by the words that its checked entries take in the file.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "message_io.hpp"
#include "profile_schema.hpp"
#include "vuq/package/application.hpp"
#include "vuq/package/cycle_profile.capnp.h"
#include "vuq/package/memory_profile.capnp.h"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::package {

using MetadataEntries = capnp::List<wire::MetadataEntry>::Reader;

struct detail::ProfileMessage::Words {
    ReadMessage message;
};

detail::ProfileMessage::ProfileMessage(std::unique_ptr<Words> words) : words_(std::move(words)) {}
detail::ProfileMessage::ProfileMessage(ProfileMessage&&) noexcept = default;
detail::ProfileMessage& detail::ProfileMessage::operator=(ProfileMessage&&) noexcept = default;
detail::ProfileMessage::~ProfileMessage() = default;

// What the readers reach of the files and lists they make.
struct detail::ProfileReading {
    template <typename File>
    static File file(ReadMessage message) {
        return File(ProfileMessage(
            std::make_unique<ProfileMessage::Words>(ProfileMessage::Words{std::move(message)})));
    }

    static ProfileMetadataList metadata(const MetadataEntries& entries) {
        ProfileMetadataList list;
        list.entries_ = &entries;
        list.size_ = entries.size();
        return list;
    }

    template <typename File>
    static const ProfileMessage& message(const File& file) {
        return file.message_;
    }
};

namespace {

enum class Pass : u8 { Check, Visit };

std::unexpected<PackageError> invalid(std::string message) {
    return std::unexpected(PackageError::invalid(std::move(message)));
}

std::string_view text_of(capnp::Text::Reader text) {
    return {text.begin(), text.size()};
}

// The message library's description of a record it refuses, in the words of
// the reader's own messages: the condition of the library's source that
// failed ("expected ...", with the values it compared, which may be bytes of
// the file) is left out, the sentence that says what it found is kept, in
// lower case, without its full stop and what it adds about the library.
// The traversal limit, met only by lists that claim more records than the
// file holds, is named as such.
std::string library_words(const kj::Exception& e) {
    std::string_view text(e.getDescription().begin(), e.getDescription().size());
    if (text.starts_with("Exceeded message traversal limit"))
        return "lists claim more records than the file holds";
    if (text.starts_with("expected ")) {
        // "expected CONDITION [VALUES]; SENTENCE" or "expected CONDITION;
        // SENTENCE"; the values are numbers, single characters or none.
        usize sentence = text.find("]; ");
        sentence = sentence != std::string_view::npos ? sentence + 1 : text.find("; ");
        text = sentence == std::string_view::npos ? std::string_view() : text.substr(sentence + 2);
    }
    // What follows the sentence is about the library itself: its options,
    // or what its versions no longer do.
    text = text.substr(0, std::min(text.find("; "), text.find("  See ")));
    while (text.ends_with('.'))
        text.remove_suffix(1);
    if (text.empty())
        return "malformed records";
    std::string words = escape_controls(text);
    // "Message contains ..." but not "INLINE_COMPOSITE ...".
    if (words.size() > 1 && std::isupper(static_cast<u8>(words[0])) &&
        std::islower(static_cast<u8>(words[1])))
        words[0] = static_cast<char>(std::tolower(static_cast<u8>(words[0])));
    return words;
}

// Reads one text with `get` (which gives a capnp::Text::Reader). A text the
// library refuses (not NUL-terminated, out of bounds, not a text) is Invalid,
// named by `what()`, e.g. "the operation of sample 2 of tile 5".
template <typename Get, typename What>
Result<std::string_view> read_text(Get&& get, What&& what) {
    try {
        return text_of(get());
    } catch (const kj::Exception& e) {
        return invalid(fmt::format("{}: {}", what(), library_words(e)));
    }
}

// `what` names the text for the message; it is called only for a text that
// fails.
template <typename What>
Result<void> check_utf8(std::string_view text, What&& what) {
    if (!is_valid_utf8(text))
        return std::unexpected(PackageError::utf8("invalid byte sequence in " + what()));
    return {};
}

// A checked text: read, then UTF-8.
template <typename Get, typename What>
Result<std::string_view> checked_text(Get&& get, What&& what) {
    VUQ_TRY_ASSIGN(const std::string_view text, read_text(get, what));
    VUQ_TRY(check_utf8(text, what));
    return text;
}

// Marks a tile number as seen; refuses one out of range or seen before.
Result<void> check_tile(std::vector<bool>& seen, u32 tile, std::string_view numbering) {
    if (tile >= profile_tile_count)
        return invalid(
            fmt::format("{} tile {} is not below {}", numbering, tile, profile_tile_count));
    if (seen[tile])
        return invalid(fmt::format("{} tile {} is listed twice", numbering, tile));
    seen[tile] = true;
    return {};
}

// Runs one pass over a message read whole, with a reader of its own; a Visit
// pass without a traversal limit, since the Check pass walked the same records
// within one. A message whose first record cannot be read is no profile
// (Capnp); a record that the library refuses is Invalid.
template <typename Root, typename Walk>
Result<void> pass_over(const detail::ProfileMessage& message, Pass pass, Walk&& walk) {
    return guard_memory([&]() -> Result<void> {
        const auto reader = message.words().message.fresh_reader(pass == Pass::Check);
        std::optional<typename Root::Reader> root;
        try {
            // A file of zeros frames a message of no words.
            if (reader->getSegment(0).size() == 0)
                return std::unexpected(PackageError::capnp("its message holds no record"));
            root = reader->template getRoot<Root>();
        } catch (const kj::Exception& e) {
            return std::unexpected(PackageError::capnp(library_words(e)));
        }
        try {
            return walk(*root);
        } catch (const kj::Exception& e) {
            return invalid(library_words(e));
        }
    });
}

// Reads a profile file: one message, then `check` (a Result<void>(File&,
// Root::Reader)) over it in a Check pass, which also fills what the file
// tells of itself.
template <typename File, typename Root, typename Check>
Result<File> read_checked(UniqueFd input, Check&& check) {
    return guard_memory([&]() -> Result<File> {
        VUQ_TRY_ASSIGN(ReadMessage message,
                       ReadMessage::from_fd(input.get(), max_profile_file_bytes));
        input.reset();
        File file = detail::ProfileReading::file<File>(std::move(message));
        VUQ_TRY(pass_over<Root>(detail::ProfileReading::message(file), Pass::Check,
                                [&](typename Root::Reader root) { return check(file, root); }));
        return file;
    });
}

// ---- cycle profile

Result<void> check_cycle_header(wire::Profile::Reader root) {
    if (root.getSchemaVersion() != cycle_profile_schema_version)
        return invalid(fmt::format("schema version {} is not {}", root.getSchemaVersion(),
                                   cycle_profile_schema_version));
    if (root.getClockHz() == 0)
        return invalid("clock rate is 0 Hz");
    return {};
}

// Lists up to this long are searched for a repeated name pair by pair, with
// no memory; longer ones through sorted blocks of at most this many names,
// each block against the names after it. A step has at most four blocks of
// entries: the names are read again at most three times, well within the
// traversal limit, and the search takes a fraction of a second.
constexpr usize pairwise_names = 32;
constexpr usize names_per_block = usize{1} << 18;
constexpr usize max_metadata_entries = 4 * names_per_block;

struct Repeat {
    usize first;
    usize again;
};

// The length and the first and last eight bytes of a name in one word: equal
// names have equal ones, and names that differ seldom do.
u64 fingerprint(std::string_view name) {
    const usize size = name.size();
    u64 head = 0;
    u64 tail = 0;
    if (size >= 8) {
        std::memcpy(&head, name.data(), 8);
        std::memcpy(&tail, name.data() + size - 8, 8);
    } else {
        for (usize i = 0; i < size; ++i)
            head |= u64{static_cast<u8>(name[i])} << (8 * i);
    }
    return (head ^ std::rotl(tail, 29) ^ u64{size}) * 0x9e3779b97f4a7c15;
}

// The first entry whose name an earlier entry has, and that earlier entry.
// `names` holds the checked names of the list's first entries (all of them
// when the list is no longer than a block); `name_at` reads any entry's name.
// Memory is bounded by a block whatever the count; a list longer than a
// block reads its names again, once for each block before them.
template <typename NameAt>
std::optional<Repeat> repeated_name(usize count, const std::vector<std::string_view>& names,
                                    NameAt&& name_at) {
    if (count <= pairwise_names) {
        // A set of 256 bits, one per name at the top bits of its fingerprint:
        // only a name whose bit is taken already is compared with the
        // names before it.
        std::array<u64, 4> taken{};
        for (usize again = 0; again < count; ++again) {
            const u64 bit = fingerprint(names[again]) >> 56;
            u64& word = taken[bit / 64];
            const u64 mask = u64{1} << (bit % 64);
            if ((word & mask) != 0) {
                for (usize first = 0; first < again; ++first) {
                    if (names[first] == names[again])
                        return Repeat{first, again};
                }
            }
            word |= mask;
        }
        return std::nullopt;
    }
    std::optional<Repeat> found;
    std::vector<std::pair<std::string_view, usize>> block;
    for (usize start = 0; start < (found ? found->again : count); start += names_per_block) {
        const usize end = std::min(count, start + names_per_block);
        block.clear();
        block.reserve(end - start);
        for (usize i = start; i < end; ++i)
            block.emplace_back(i < names.size() ? names[i] : name_at(i), i);
        std::sort(block.begin(), block.end());
        // Within a run of equal names the first two are the earliest pair.
        for (usize i = 1; i < block.size(); ++i) {
            if (block[i].first == block[i - 1].first &&
                (i < 2 || block[i - 2].first != block[i].first) &&
                (!found || block[i].second < found->again))
                found = Repeat{block[i - 1].second, block[i].second};
        }
        // A later entry whose name this block has: an earlier block would
        // have found it first if it had the name too.
        for (usize again = end; again < (found ? found->again : count); ++again) {
            const std::string_view name = name_at(again);
            const auto at = std::lower_bound(block.begin(), block.end(),
                                             std::pair<std::string_view, usize>{name, 0});
            if (at != block.end() && at->first == name) {
                found = Repeat{at->second, again};
                break;
            }
        }
    }
    return found;
}

// Checks one sample's texts, times and metadata, read from the message;
// `previous_end` is the end of the tile's sample before it, if any.
// `names` is scratch.
Result<void> check_sample(const CycleSampleView& sample, const MetadataEntries& entries, u32 index,
                          u32 tile, std::optional<u32> previous_end,
                          std::vector<std::string_view>& names) {
    if (sample.end_cycle < sample.start_cycle)
        return invalid(
            fmt::format("sample {} of tile {} ends at cycle {}, before its start at cycle {}",
                        index, tile, sample.end_cycle, sample.start_cycle));
    if (previous_end && sample.start_cycle < *previous_end)
        return invalid(fmt::format(
            "sample {} of tile {} starts at cycle {}, before sample {} ends at cycle {}", index,
            tile, sample.start_cycle, index - 1, *previous_end));
    const auto where = [&](std::string_view field) {
        return [=] { return fmt::format("the {} of sample {} of tile {}", field, index, tile); };
    };
    VUQ_TRY(check_utf8(sample.operation, where("operation")));
    VUQ_TRY(check_utf8(sample.kernel, where("kernel")));
    // Refused before any entry is read: a step of more entries costs no
    // time, however many it claims.
    if (entries.size() > max_metadata_entries)
        return invalid(
            fmt::format("sample {} of tile {} has {} metadata entries, more than the {} a step "
                        "may have",
                        index, tile, entries.size(), max_metadata_entries));
    names.clear();
    for (u32 k = 0; k < entries.size(); ++k) {
        const auto entry = entries[k];
        VUQ_TRY_ASSIGN(const std::string_view name,
                       checked_text([&] { return entry.getName(); }, where("metadata names")));
        VUQ_TRY(checked_text([&] { return entry.getValue(); }, where("metadata values")));
        if (name.empty())
            return invalid(fmt::format("metadata entry {} of sample {} of tile {} has no name", k,
                                       index, tile));
        if (names.size() < names_per_block)
            names.push_back(name);
    }
    const auto repeat = repeated_name(entries.size(), names, [&](usize k) {
        return text_of(entries[static_cast<u32>(k)].getName());
    });
    if (repeat)
        return invalid(
            fmt::format("metadata entries {} and {} of sample {} of tile {} have the same name",
                        repeat->first, repeat->again, index, tile));
    return {};
}

// Hands every sample to `visit` (a bool(usize tile, const CycleSampleView&)),
// checking each first in the Check pass.
template <typename Visit>
Result<void> walk_samples(wire::Profile::Reader root, Pass pass, Visit&& visit) {
    std::vector<bool> seen(pass == Pass::Check ? profile_tile_count : 0);
    std::vector<std::string_view> names;
    const auto tiles = root.getTiles();
    for (u32 t = 0; t < tiles.size(); ++t) {
        const auto tile = tiles[t];
        const u32 physical = tile.getPhysicalTile();
        if (pass == Pass::Check)
            VUQ_TRY(check_tile(seen, physical, "physical"));
        const auto samples = tile.getSamples();
        std::optional<u32> previous_end;
        for (u32 k = 0; k < samples.size(); ++k) {
            const auto sample = samples[k];
            const auto step = sample.getStep();
            const u16 kind = static_cast<u16>(step.getKind());
            if (pass == Pass::Check && kind > static_cast<u16>(ProfileStepKind::Idle))
                return invalid(fmt::format(
                    "step kind {} of sample {} of tile {} is not one the schema defines", kind, k,
                    physical));
            const auto where = [&](std::string_view field) {
                return [=] {
                    return fmt::format("the {} of sample {} of tile {}", field, k, physical);
                };
            };
            VUQ_TRY_ASSIGN(const std::string_view operation,
                           read_text([&] { return step.getOperation(); }, where("operation")));
            VUQ_TRY_ASSIGN(const std::string_view kernel,
                           read_text([&] { return step.getKernel(); }, where("kernel")));
            const MetadataEntries entries = step.getMetadata();
            const CycleSampleView view{.local_index = step.getLocalIndex(),
                                       .phase = step.getPhase(),
                                       .epoch = step.getEpoch(),
                                       .operation = operation,
                                       .kind = static_cast<ProfileStepKind>(kind),
                                       .kernel = kernel,
                                       .metadata = detail::ProfileReading::metadata(entries),
                                       .start_cycle = sample.getStartCycle(),
                                       .end_cycle = sample.getEndCycle()};
            if (pass == Pass::Check)
                VUQ_TRY(check_sample(view, entries, k, physical, previous_end, names));
            previous_end = view.end_cycle;
            if (!visit(usize{t}, view))
                return {};
        }
    }
    return {};
}

// ---- memory profile

Result<void> check_memory_header(wire::MemoryProfile::Reader root) {
    if (root.getSchemaVersion() != memory_profile_schema_version)
        return invalid(fmt::format("schema version {} is not {}", root.getSchemaVersion(),
                                   memory_profile_schema_version));
    if (root.getMemoryBase() != tile_memory_base || root.getMemorySize() != tile_memory_size)
        return invalid(fmt::format(
            "memory window from {:#x}, {:#x} bytes, is not the card's tile memory (from {:#x}, "
            "{:#x} bytes)",
            root.getMemoryBase(), root.getMemorySize(), tile_memory_base, tile_memory_size));
    return {};
}

// A region as read; its texts as `read_text` reads them.
Result<MemoryRegionView> region_of(wire::MemoryRegion::Reader entry, u32 index, u32 tile) {
    const auto where = [&](std::string_view field) {
        return [=] { return fmt::format("the {} of region {} of tile {}", field, index, tile); };
    };
    VUQ_TRY_ASSIGN(const std::string_view category,
                   read_text([&] { return entry.getCategory(); }, where("category")));
    VUQ_TRY_ASSIGN(const std::string_view name,
                   read_text([&] { return entry.getName(); }, where("name")));
    return MemoryRegionView{
        .address = entry.getAddress(),
        .size = entry.getSize(),
        .category = category,
        .name = name,
        .tensor = entry.getHasTensor() ? std::optional<u64>(entry.getTensor()) : std::nullopt,
        .live_from = entry.getLiveFrom(),
        .live_until = entry.getLiveUntil()};
}

Result<void> check_region(const MemoryRegionView& region, u32 index, u32 tile) {
    if (region.address < tile_memory_base ||
        u64{region.address} + region.size > u64{tile_memory_end})
        return invalid(fmt::format(
            "region {} of tile {} at {:#x}, {:#x} bytes, lies outside tile memory {:#x}..{:#x}",
            index, tile, region.address, region.size, tile_memory_base, tile_memory_end));
    if (region.live_until < region.live_from)
        return invalid(
            fmt::format("region {} of tile {} lives until phase {}, before its first phase {}",
                        index, tile, region.live_until, region.live_from));
    const auto where = [&](std::string_view field) {
        return [=] { return fmt::format("the {} of region {} of tile {}", field, index, tile); };
    };
    VUQ_TRY(check_utf8(region.category, where("category")));
    VUQ_TRY(check_utf8(region.name, where("name")));
    return {};
}

// Hands every tile to `visit` (a bool(const TileMemoryView&)). The Check pass
// checks each region and keeps none, handing out tiles without regions; a
// Visit pass keeps a tile's regions, which the check has found to take a word
// of the file each at least (a region of no words lies at address 0).
template <typename Visit>
Result<void> walk_tiles(wire::MemoryProfile::Reader root, Pass pass, Visit&& visit) {
    std::vector<MemoryRegionView> regions;
    std::vector<bool> logical_seen(pass == Pass::Check ? profile_tile_count : 0);
    std::vector<bool> physical_seen(logical_seen.size());
    for (const auto tile : root.getTiles()) {
        const u32 logical = tile.getLogicalTile();
        const u32 physical = tile.getPhysicalTile();
        if (pass == Pass::Check) {
            VUQ_TRY(check_tile(logical_seen, logical, "logical"));
            VUQ_TRY(check_tile(physical_seen, physical, "physical"));
        }
        const auto entries = tile.getRegions();
        regions.clear();
        if (pass == Pass::Visit)
            regions.reserve(entries.size());
        for (u32 k = 0; k < entries.size(); ++k) {
            VUQ_TRY_ASSIGN(const MemoryRegionView region, region_of(entries[k], k, physical));
            if (pass == Pass::Check)
                VUQ_TRY(check_region(region, k, physical));
            else
                regions.push_back(region);
        }
        // Both numbers are below 1472 once checked.
        const TileMemoryView view{.logical_tile = static_cast<u16>(logical),
                                  .physical_tile = static_cast<u16>(physical),
                                  .regions = regions};
        if (!visit(view))
            return {};
    }
    return {};
}

}  // namespace

ProfileMetadataView ProfileMetadataList::operator[](usize index) const {
    const auto entry = (*static_cast<const MetadataEntries*>(entries_))[static_cast<u32>(index)];
    return {text_of(entry.getName()), text_of(entry.getValue())};
}

Result<CycleProfileFile> CycleProfileFile::read(UniqueFd input) {
    return read_checked<CycleProfileFile, wire::Profile>(
        std::move(input), [](CycleProfileFile& file, wire::Profile::Reader root) -> Result<void> {
            VUQ_TRY(check_cycle_header(root));
            VUQ_TRY(walk_samples(root, Pass::Check, [&](usize, const CycleSampleView&) {
                ++file.sample_count_;
                return true;
            }));
            file.clock_hz_ = root.getClockHz();
            for (const auto tile : root.getTiles())
                file.physical_tiles_.push_back(tile.getPhysicalTile());
            return {};
        });
}

Result<void> CycleProfileFile::for_each_sample(const SampleVisit& visit) const {
    return pass_over<wire::Profile>(message_, Pass::Visit, [&](wire::Profile::Reader root) {
        return walk_samples(root, Pass::Visit, visit);
    });
}

Result<MemoryProfileFile> MemoryProfileFile::read(UniqueFd input) {
    return read_checked<MemoryProfileFile, wire::MemoryProfile>(
        std::move(input),
        [](MemoryProfileFile& file, wire::MemoryProfile::Reader root) -> Result<void> {
            VUQ_TRY(check_memory_header(root));
            file.memory_base_ = root.getMemoryBase();
            file.memory_size_ = root.getMemorySize();
            return walk_tiles(root, Pass::Check, [&](const TileMemoryView&) {
                ++file.tile_count_;
                return true;
            });
        });
}

Result<void> MemoryProfileFile::for_each_tile(const TileVisit& visit) const {
    return pass_over<wire::MemoryProfile>(
        message_, Pass::Visit,
        [&](wire::MemoryProfile::Reader root) { return walk_tiles(root, Pass::Visit, visit); });
}

}  // namespace vuq::package
