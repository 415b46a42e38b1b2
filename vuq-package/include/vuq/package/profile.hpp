#pragma once

// The cycle profile of a profiled run: per profiled tile, the start and end
// cycle of each profiled step. The program writes it; tools read it back
// through `CycleProfileFile`, which views the file's records in place, since
// a large run's profile takes several times its file size as records.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/package/error.hpp"
#include "vuq/support/types.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::package {

enum class ProfileStepKind : u8 {
    Exchange = 0,
    Compute = 1,
    Synchronization = 2,
    Idle = 3,
};

struct ProfileMetadata {
    std::string name;
    std::string value;

    bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileStep {
    u32 local_index = 0;  // position among the tile's profiled steps
    u32 phase = 0;        // schedule phase index
    u32 epoch = 0;        // exchange epoch for exchange and synchronization steps, else 0
    std::string operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string kernel;  // may be empty
    std::vector<ProfileMetadata> metadata;

    bool operator==(const ProfileStep&) const = default;
};

struct CycleSample {
    ProfileStep step;
    u32 start_cycle = 0;
    u32 end_cycle = 0;

    bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
    u32 physical_tile = 0;
    std::vector<CycleSample> samples;  // in execution order

    bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
    u64 clock_hz = 0;
    std::vector<TileProfile> tiles;

    // Writes the cycle profile file (schema version 3) to `output`, taken over
    // and closed on return. The records are written as they are.
    Result<void> write(UniqueFd output) const;

    bool operator==(const ProfileReport&) const = default;
};

// The longest profile message read (cycle or memory profile), 1 GiB. The
// largest profile the program writes, the cycle profile of the 3264 run at
// step granularity, is about 530 MiB.
inline constexpr u64 max_profile_file_bytes = u64{1} << 30;

// The tiles of the card, the range of its logical and physical tile numbers.
inline constexpr u32 profile_tile_count = 1472;

// A metadata entry as read: its texts view the file's message.
struct ProfileMetadataView {
    std::string_view name;
    std::string_view value;
};

namespace detail {
struct ProfileReading;
}

// The metadata entries of a sample as read. Each entry is read from the
// file's message when it is asked for: a list costs no memory of its own,
// however many entries it holds.
class ProfileMetadataList {
  public:
    class iterator {
      public:
        using value_type = ProfileMetadataView;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        ProfileMetadataView operator*() const { return (*list_)[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator&) const = default;

      private:
        friend class ProfileMetadataList;
        iterator(const ProfileMetadataList* list, usize at) : list_(list), at_(at) {}

        const ProfileMetadataList* list_ = nullptr;
        usize at_ = 0;
    };

    ProfileMetadataList() = default;

    usize size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The entry at `index`, below size().
    ProfileMetadataView operator[](usize index) const;

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

  private:
    friend struct detail::ProfileReading;

    const void* entries_ = nullptr;  // the message's list, while the visit runs
    usize size_ = 0;
};

// One sample as read. The views, `metadata` included, hold while the visit
// that gives them runs.
struct CycleSampleView {
    u32 local_index = 0;
    u32 phase = 0;
    u32 epoch = 0;
    std::string_view operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string_view kernel;
    ProfileMetadataList metadata;
    u32 start_cycle = 0;
    u32 end_cycle = 0;
};

namespace detail {

// A profile file's message, read whole and kept for the passes over it: what
// the two profile readers share.
class ProfileMessage {
  public:
    struct Words;

    explicit ProfileMessage(std::unique_ptr<Words> words);
    ProfileMessage(ProfileMessage&&) noexcept;
    ProfileMessage& operator=(ProfileMessage&&) noexcept;
    ~ProfileMessage();

    const Words& words() const { return *words_; }

  private:
    std::unique_ptr<Words> words_;
};

}  // namespace detail

// A cycle profile file, read whole and checked whole before any record is
// handed out. The file comes from outside: it is read with the package
// reader's size, traversal and nesting limits, and refused unless its schema
// version is 3, its clock rate is not zero, its tiles are physical tiles below
// 1472 each listed once, every sample ends at or after its start and starts
// at or after the end of the sample before it on its tile, every step kind is
// one the schema defines, every text is UTF-8, no step has more than 2^20
// metadata entries and every metadata entry has a name that no other entry of
// its step has. A file that holds no profile at all (its framing or its
// first record cannot be read) is a Capnp error, with the errno of a read
// that failed; a record that breaks a rule, the message library's
// refusals included, is Invalid, in words of the file; a text that is not
// UTF-8 is Utf8. Memory that runs out is the Io error "Cannot allocate
// memory".
class CycleProfileFile {
  public:
    // Reads one message from `input`, taken over and closed on return.
    static Result<CycleProfileFile> read(UniqueFd input);

    u64 clock_hz() const { return clock_hz_; }
    // The tiles' physical numbers, in file order.
    const std::vector<u32>& physical_tiles() const { return physical_tiles_; }
    u64 sample_count() const { return sample_count_; }

    // Visits every sample in file order, tile by tile, with the tile's
    // position in `physical_tiles`; stops after a visit that gives false.
    // Fails only when memory runs out.
    using SampleVisit = std::function<bool(usize tile, const CycleSampleView& sample)>;
    Result<void> for_each_sample(const SampleVisit& visit) const;

  private:
    friend struct detail::ProfileReading;
    explicit CycleProfileFile(detail::ProfileMessage message) : message_(std::move(message)) {}

    detail::ProfileMessage message_;
    u64 clock_hz_ = 0;
    std::vector<u32> physical_tiles_;
    u64 sample_count_ = 0;
};

}  // namespace vuq::package
