// The global allocation functions of the allocation-failure tests' builds of
// the programs (vuq-gemm-e2e, vuq-profile). From the start of `main` on (the build links with
// --wrap=main), they count every allocation, those of the program's own
// thread apart from those of every other thread (the simulated card's
// workers), and fail one chosen allocation: the throwing forms throw
// std::bad_alloc, the nothrow forms give nullptr, as when memory runs out.
// Allocations of static initialisation come before anything could catch
// their failure, so they are neither counted nor failed.
//
//   VUQ_TEST_FAIL_ALLOCATION=main:N   fail the N-th allocation (from 1) of
//                            card:N   the program's thread, or of the others
//                            main@S   fail the first allocation of site S on
//                            card@S   the program's thread, or on the others
//   VUQ_TEST_ALLOCATION_COUNTS=PATH   at exit, write "MAIN CARD FAILED\n"
//                                     there, FAILED 1 when one was failed
//   VUQ_TEST_ALLOCATION_SITES=PATH    at exit, write there one line per site
//                                     and side, in the order of their first
//                                     allocations on that side:
//                                     "SIDE S FIRST LAST COUNT FRAME...\n"
//
// Recording the sites changes nothing of which allocation fails, whether it
// is chosen by its index or by its site.
//
// A site is where an allocation comes from: its call stack, the return
// addresses from the code that called operator new outwards (128 at most).
// S is their hash, 16 hex digits (the top four those of the innermost frame
// alone); FIRST is the index of the side's first allocation from the site,
// LAST that of its last, and COUNT how many there were; each of the
// innermost 32 FRAMEs is "FILE+0xOFFSET", the address in the mapped file,
// which llvm-symbolizer reads as "FILE 0xOFFSET". Addresses are hashed as
// offsets in their mapped files, so a site has the same S in every run of
// one build whatever address space layout the run gets, while the index of
// an allocation moves by a few from run to run (the card's threads share
// their work differently each time, and the program's thread takes part).
//
// Nothing here allocates from the heap: the settings are read with getenv and
// strtoull, the mappings with read into a fixed table, call stacks are taken
// with the unwinder into fixed buffers, the sites are kept in a table mapped
// for them, and the files written with snprintf and write.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "replaced_new.hpp"

namespace {

enum class Side { None, Main, Card };

const char* side_name(Side side) {
    return side == Side::Main ? "main" : "card";
}

// Frames of a site, and at most as many as a call stack is searched for the
// caller of operator new.
// A call stack is taken up to `stack_depth` frames, and its innermost
// `shown_depth` frames are written out.
constexpr std::size_t stack_depth = 128;
constexpr std::size_t shown_depth = 32;

struct Setting {
    Side side = Side::None;
    std::uint64_t count = 0;  // when failing by index
    std::uint64_t site = 0;   // when failing by site
    bool by_site = false;
};

Setting read_setting() {
    const char* text = std::getenv("VUQ_TEST_FAIL_ALLOCATION");
    if (text == nullptr)
        return {};
    Setting setting;
    if (std::strncmp(text, "main", 4) == 0)
        setting.side = Side::Main;
    else if (std::strncmp(text, "card", 4) == 0)
        setting.side = Side::Card;
    else
        return {};
    if (text[4] == ':')
        setting.count = std::strtoull(text + 5, nullptr, 10);
    else if (text[4] == '@')
        setting = {
            .side = setting.side, .site = std::strtoull(text + 5, nullptr, 16), .by_site = true};
    else
        return {};
    return setting;
}

// --- Executable mappings, read once before counting starts ------------------

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t offset = 0;  // in the file
    std::uint64_t name_hash = 0;
    char name[240] = {};
};

constexpr std::size_t mapping_capacity = 512;
Mapping mappings[mapping_capacity];
std::size_t mapping_count = 0;

constexpr std::uint64_t fnv_basis = 14695981039346656037ull;

std::uint64_t fnv(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

std::uintptr_t parse_hex(const char*& text) {
    std::uintptr_t value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<std::uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
        else
            return value;
    }
}

// One line of /proc/self/maps: "START-END PERMS OFFSET DEV INODE NAME".
void add_mapping(const char* line, const char* line_end) {
    if (mapping_count == mapping_capacity)
        return;
    Mapping mapping;
    const char* at = line;
    mapping.start = parse_hex(at);
    ++at;
    mapping.end = parse_hex(at);
    ++at;
    if (line_end - at < 4 || at[2] != 'x')
        return;
    at += 5;
    mapping.offset = parse_hex(at);
    for (int field = 0; field < 2 && at < line_end; ++field) {  // device, inode
        while (at < line_end && *at == ' ')
            ++at;
        while (at < line_end && *at != ' ')
            ++at;
    }
    while (at < line_end && *at == ' ')
        ++at;
    const std::size_t length =
        std::min(static_cast<std::size_t>(line_end - at), sizeof mapping.name - 1);
    std::memcpy(mapping.name, at, length);
    mapping.name_hash = fnv(fnv_basis, mapping.name, length);
    mappings[mapping_count++] = mapping;
}

void read_mappings() {
    // Mapped for the reading alone, like the site table, and for the same
    // reason.
    constexpr std::size_t text_size = 1 << 18;
    void* mapped =
        ::mmap(nullptr, text_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    char* const text = static_cast<char*>(mapped);
    std::size_t size = 0;
    if (const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); fd >= 0) {
        for (ssize_t got;
             size < text_size && (got = ::read(fd, text + size, text_size - size)) > 0;)
            size += static_cast<std::size_t>(got);
        ::close(fd);
    }
    mapping_count = 0;
    const char* line = text;
    const char* end = text + size;
    while (line < end) {
        const char* line_end = static_cast<const char*>(std::memchr(line, '\n', end - line));
        if (line_end == nullptr)
            line_end = end;
        add_mapping(line, line_end);
        line = line_end + 1;
    }
    ::munmap(mapped, text_size);
}

// The mapping holding `address`, or null; /proc/self/maps lists them in
// address order.
const Mapping* mapping_of(std::uintptr_t address) {
    std::size_t low = 0;
    std::size_t high = mapping_count;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (address < mappings[middle].start)
            high = middle;
        else if (address >= mappings[middle].end)
            low = middle + 1;
        else
            return &mappings[middle];
    }
    return nullptr;
}

// --- Call stacks -------------------------------------------------------------

struct Stack {
    std::uintptr_t frames[stack_depth];
    std::size_t size = 0;
};

_Unwind_Reason_Code add_frame(_Unwind_Context* context, void* argument) {
    auto& stack = *static_cast<Stack*>(argument);
    if (stack.size == stack_depth)
        return _URC_END_OF_STACK;
    stack.frames[stack.size++] = _Unwind_GetIP(context);
    return _URC_NO_REASON;
}

// The call stack from `caller` outwards (the frames of the allocation
// functions left out) and its hash.
struct Site {
    std::uint64_t hash = fnv_basis;
    const std::uintptr_t* frames = nullptr;
    std::size_t size = 0;
};

// A return address as the same value in every run: the hash of its mapped
// file's name and its offset there.
std::uint64_t frame_hash(std::uintptr_t address) {
    std::uintptr_t where[2] = {0, address};
    if (const Mapping* mapping = mapping_of(address))
        where[0] = mapping->name_hash, where[1] = address - mapping->start + mapping->offset;
    return fnv(fnv_basis, where, sizeof where);
}

// The top 16 bits of a site's hash are those of its innermost frame, the
// caller of operator new, so that an allocation from elsewhere is told apart
// without taking its call stack.
constexpr std::uint64_t caller_bits = 0xffffull << 48;

std::uint64_t caller_part(const void* caller) {
    return frame_hash(reinterpret_cast<std::uintptr_t>(caller)) & caller_bits;
}

Site site_of(const void* caller, Stack& stack) {
    _Unwind_Backtrace(add_frame, &stack);
    std::size_t first = 0;
    while (first < stack.size && stack.frames[first] != reinterpret_cast<std::uintptr_t>(caller))
        ++first;
    if (first == stack.size)
        first = 0;
    Site site{.frames = stack.frames + first, .size = stack.size - first};
    std::uint64_t frames_hash = fnv_basis;
    for (std::size_t i = 0; i < site.size; ++i) {
        const std::uint64_t frame = frame_hash(site.frames[i]);
        frames_hash = fnv(frames_hash, &frame, sizeof frame);
    }
    site.hash = caller_part(caller) | (frames_hash & ~caller_bits);
    return site;
}

// --- Distinct sites, recorded when VUQ_TEST_ALLOCATION_SITES is set ------------

struct SiteRecord {
    std::uint64_t hash = 0;
    Side side = Side::None;  // None: a free slot
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    std::uintptr_t frames[shown_depth] = {};
    std::size_t size = 0;
};

constexpr std::size_t record_capacity = 1 << 15;  // a power of two

// The records, in memory mapped for them when the first site is recorded,
// not among the program's globals: the leak check at exit reads every
// global, and a table this large, read in every run of the programs that
// fail allocations, would cost each run thousands of fresh pages. Its
// pages come zeroed, which is every slot free (Side::None).
struct SiteTable {
    SiteRecord slots[record_capacity];
    // The slots taken, in the order they were taken; half of them at most.
    std::uint32_t taken[record_capacity / 2];
    // Room for one side's slots, sorted when they are written out.
    std::uint32_t order[record_capacity / 2];
};
SiteTable* table = nullptr;
std::size_t record_count = 0;
// Allocations whose new site found no free slot, or no table.
std::uint64_t records_lost = 0;
std::atomic_flag records_lock = ATOMIC_FLAG_INIT;

// The table, mapped on first use; null when it cannot be. Under the lock.
SiteTable* site_table() {
    if (table == nullptr) {
        void* mapped = ::mmap(nullptr, sizeof(SiteTable), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED)
            table = static_cast<SiteTable*>(mapped);
    }
    return table;
}

void record_site(Side side, std::uint64_t index, const Site& site) {
    while (records_lock.test_and_set(std::memory_order_acquire)) {
    }
    SiteTable* const records = site_table();
    if (records == nullptr) {
        ++records_lost;
        records_lock.clear(std::memory_order_release);
        return;
    }
    // Half the slots at most are taken, so a probe always ends.
    std::size_t slot = (site.hash ^ static_cast<std::uint64_t>(side)) & (record_capacity - 1);
    while (records->slots[slot].side != Side::None &&
           (records->slots[slot].side != side || records->slots[slot].hash != site.hash))
        slot = (slot + 1) & (record_capacity - 1);
    SiteRecord& record = records->slots[slot];
    if (record.side != Side::None) {
        record.first = std::min(record.first, index);
        record.last = std::max(record.last, index);
        ++record.count;
    } else if (record_count < record_capacity / 2) {
        record = {.hash = site.hash, .side = side, .first = index, .last = index, .count = 1};
        record.size = std::min(site.size, shown_depth);
        std::copy_n(site.frames, record.size, record.frames);
        records->taken[record_count++] = static_cast<std::uint32_t>(slot);
    } else {
        ++records_lost;
    }
    records_lock.clear(std::memory_order_release);
}

// Appends to a file through a fixed buffer.
class Writer {
  public:
    explicit Writer(const char* path)
        : fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~Writer() {
        flush();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }

    [[gnu::format(printf, 2, 3)]] void print(const char* format, ...) {
        if (sizeof buffer_ - size_ < 512)
            flush();
        std::va_list arguments;
        va_start(arguments, format);
        const int length =
            std::vsnprintf(buffer_ + size_, sizeof buffer_ - size_, format, arguments);
        va_end(arguments);
        if (length > 0)
            size_ += std::min(static_cast<std::size_t>(length), sizeof buffer_ - size_ - 1);
    }

  private:
    void flush() {
        if (fd_ >= 0 && size_ > 0 && ::write(fd_, buffer_, size_) != static_cast<ssize_t>(size_))
            std::fprintf(stderr, "failing allocator: could not write a file\n");
        size_ = 0;
    }

    int fd_;
    // One writer at a time, and too large for the stack.
    static inline char buffer_[1 << 16];
    std::size_t size_ = 0;
};

void write_frame(Writer& out, std::uintptr_t address) {
    if (const Mapping* mapping = mapping_of(address))
        out.print(" %s+0x%llx", mapping->name,
                  static_cast<unsigned long long>(address - mapping->start + mapping->offset));
    else
        out.print(" ?+0x%llx", static_cast<unsigned long long>(address));
}

// The records of one side, in the order of their first allocations.
void write_sites(Writer& out, Side side) {
    if (table == nullptr)
        return;
    const SiteRecord* const slots = table->slots;
    std::uint32_t* const order = table->order;
    std::size_t count = 0;
    for (std::size_t i = 0; i < record_count; ++i) {
        if (slots[table->taken[i]].side == side)
            order[count++] = table->taken[i];
    }
    std::sort(order, order + count, [slots](std::uint32_t a, std::uint32_t b) {
        return slots[a].first < slots[b].first;
    });
    for (std::size_t i = 0; i < count; ++i) {
        const SiteRecord& record = slots[order[i]];
        out.print("%s %016llx %llu %llu %llu", side_name(side),
                  static_cast<unsigned long long>(record.hash),
                  static_cast<unsigned long long>(record.first),
                  static_cast<unsigned long long>(record.last),
                  static_cast<unsigned long long>(record.count));
        for (std::size_t frame = 0; frame < record.size; ++frame)
            write_frame(out, record.frames[frame]);
        out.print("\n");
    }
}

// --- Counting and failing ----------------------------------------------------

const Setting& setting() {
    static const Setting read = read_setting();
    return read;
}

bool recording_sites() {
    static const bool recording = std::getenv("VUQ_TEST_ALLOCATION_SITES") != nullptr;
    return recording;
}

std::atomic<bool> main_started{false};
std::atomic<bool> failed{false};
std::atomic<std::uint64_t> main_allocations{0};
std::atomic<std::uint64_t> card_allocations{0};
// Whether the calling thread is the program's own: -1 until first asked.
thread_local int on_main_thread = -1;
// Set while the calling thread takes a call stack, whose own allocations, if
// the unwinder made any, are counted but neither recorded nor failed.
thread_local bool in_site = false;

bool fails(const void* caller) {
    if (!main_started.load(std::memory_order_relaxed))
        return false;
    const Setting& chosen = setting();
    if (on_main_thread < 0)
        on_main_thread = ::gettid() == ::getpid() ? 1 : 0;
    const Side side = on_main_thread == 1 ? Side::Main : Side::Card;
    const std::uint64_t index = side == Side::Main ? ++main_allocations : ++card_allocations;
    if (in_site)
        return false;
    bool fail = chosen.side == side && !chosen.by_site && index == chosen.count;
    const bool by_site = chosen.side == side && chosen.by_site &&
                         !failed.load(std::memory_order_relaxed) &&
                         caller_part(caller) == (chosen.site & caller_bits);
    if (recording_sites() || by_site) {
        in_site = true;
        Stack stack;
        const Site site = site_of(caller, stack);
        in_site = false;
        if (recording_sites())
            record_site(side, index, site);
        if (by_site)
            fail = site.hash == chosen.site;
    }
    if (fail)
        fail = !failed.exchange(true);
    return fail;
}

struct CountReport {
    ~CountReport() {
        if (const char* path = std::getenv("VUQ_TEST_ALLOCATION_COUNTS")) {
            Writer out(path);
            out.print("%llu %llu %d\n", static_cast<unsigned long long>(main_allocations.load()),
                      static_cast<unsigned long long>(card_allocations.load()),
                      failed.load() ? 1 : 0);
        }
        if (const char* path = std::getenv("VUQ_TEST_ALLOCATION_SITES")) {
            while (records_lock.test_and_set(std::memory_order_acquire)) {
            }
            {
                Writer out(path);
                write_sites(out, Side::Main);
                write_sites(out, Side::Card);
                if (records_lost > 0)
                    out.print("lost %llu\n", static_cast<unsigned long long>(records_lost));
            }
            records_lock.clear(std::memory_order_release);
        }
    }
} count_report;

}  // namespace

extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp) {
    // Every library the program uses is mapped by now.
    if (recording_sites() || setting().by_site)
        read_mappings();
    main_started = true;
    return __real_main(argc, argv, envp);
}

void* vuq::replaced_allocate(std::size_t size, std::size_t alignment, const void* caller) noexcept {
    if (fails(caller))
        return nullptr;
    return malloc_aligned(size, alignment);
}
