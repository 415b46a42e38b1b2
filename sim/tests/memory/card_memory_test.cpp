// The card's port when memory runs out: a call that can fail fails with
// ENOMEM, as a system call would, and leaves everything as it was; a detach,
// a register access without work for the card and the clock need no memory
// at all.

#include <fcntl.h>
#include <sys/mman.h>

#include <functional>

#include "card_test_support.hpp"
#include "vuq/support/log.hpp"
#include "watched_allocations.hpp"

namespace vuq::sim::testing {
namespace {

using CardMemoryTest = CardTest;

// A kernel driver frees on detach and needs no memory to do it; the driver
// ignores what a single detach returns, so a detach that failed would leave
// the card attached to memory the program then frees.
TEST_F(CardMemoryTest, ADetachNeedsNoMemoryAndLeavesNoAttachmentBehind) {
    open_card();
    HostPages pages(3 * 4096);
    store(kHostAttachControl, 0x800);
    for (u32 index = 0; index < 3; ++index)
        ASSERT_EQ(attach(index, pages.data() + 4096 * index, 4096), 0);

    int detached = -1;
    EXPECT_EQ(watched(1, [&] { detached = ioctl_error(kDetachBuffer, 1); }), 0u);
    EXPECT_EQ(detached, 0);
    ASSERT_EQ(card().attachments().size(), 2u);
    EXPECT_EQ(card().attachments()[0].index, 0u);
    EXPECT_EQ(card().attachments()[1].index, 2u);

    EXPECT_EQ(watched(1, [&] { detached = ioctl_error(kDetachAll, 0); }), 0u);
    EXPECT_EQ(detached, 0);
    EXPECT_TRUE(card().attachments().empty());
    EXPECT_TRUE(card().journal().empty());
}

TEST_F(CardMemoryTest, RegisterAccessesWithoutWorkForTheCardAndTheClockNeedNoMemory) {
    open_card();
    configure();
    EXPECT_EQ(watched(1,
                      [&] {
                          for (const u32 offset : {kCcsr, kAutoloaderControl, kAutoloaderData, kGs1,
                                                   kGs2, kHostAttachControl})
                              (void)load(offset);
                          for (u32 reg = 0; reg < 16; ++reg)
                              (void)load(debug_register(5, reg));
                          for (u32 instance = 0; instance < 16; ++instance)
                              store(xb_register(instance), 0x07FFFFFA);
                          store(kCcsr, 0);
                          store(kAutoloaderControl, 0);
                          for (u32 word = 0; word < 1024; ++word)
                              store(kAutoloaderData, word);
                          (void)now();
                          sleep(std::chrono::microseconds(100));
                      }),
              0u);
    EXPECT_TRUE(card().journal().empty());
}

// What a test sees of the card and the port.
struct Seen {
    usize descriptors = 0;
    usize windows = 0;
    bool open = false;
    u32 opens = 0;
    std::vector<Attachment> attachments;
    usize journal = 0;
    bool operator==(const Seen&) const = default;
};

class CardMemoryCalls;

// One port call that needs memory, made on a card in the state `prepare`
// leaves; `call` is true when it succeeded.
struct Call {
    const char* name;
    std::function<void(CardMemoryCalls&)> prepare;
    std::function<bool(CardMemoryCalls&)> call;
};

class CardMemoryCalls : public CardMemoryTest, public ::testing::WithParamInterface<Call> {
  public:
    Seen seen() {
        return {port().open_descriptors(), port().mapped_windows(),
                card().is_open(),          card().opens(),
                card().attachments(),      card().journal().size()};
    }
    std::string device;  // the card's path, made before any call is watched
    // Test helpers the calls reach.
    using CardTest::attach;
    using CardTest::fd_;
    using CardTest::ioctl_error;
    using CardTest::mailbox;
    using CardTest::open_card;
    using CardTest::port;
    using CardTest::store;
    using CardTest::window_;
};

void PrintTo(const Call& call, std::ostream* out) {
    *out << call.name;
}

// Memory runs out at every allocation of the call in turn, from its first to
// one past its last: each time the call fails with ENOMEM and nothing it
// would have changed has changed, and the same call made again, with memory
// enough, succeeds as if the failed one had never been made.
TEST_P(CardMemoryCalls, FailsWithEnomemAndChangesNothing) {
    const Call& call = GetParam();
    device = path();
    u64 tried = 0;
    for (u64 from = 1;; ++from) {
        close_card();
        ASSERT_TRUE(port().forget(name_));
        call.prepare(*this);
        if (::testing::Test::HasFatalFailure())
            return;
        const Seen before = seen();
        bool succeeded = false;
        errno = 0;
        tried = watched(from, [&] { succeeded = call.call(*this); });
        if (tried < from) {
            EXPECT_TRUE(succeeded) << "with memory enough";
            break;
        }
        const int error = errno;
        EXPECT_FALSE(succeeded) << "allocation " << from << " failed";
        EXPECT_EQ(error, ENOMEM) << "allocation " << from;
        EXPECT_EQ(seen(), before) << "allocation " << from;
        EXPECT_TRUE(call.call(*this)) << "again after allocation " << from << " failed";
        EXPECT_TRUE(card().journal().empty()) << "allocation " << from;
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
    EXPECT_GT(tried, 0u) << "the call needs no memory";
}

bool opened(CardMemoryCalls& test) {
    test.fd_ = CardMemoryCalls::port().open(test.device.c_str(), O_RDWR | O_CLOEXEC);
    return test.fd_ >= 0;
}

void opened_and_attached(CardMemoryCalls& test) {
    test.open_card({}, false);
}

INSTANTIATE_TEST_SUITE_P(
    Port, CardMemoryCalls,
    ::testing::Values(Call{"open", [](CardMemoryCalls&) {}, opened},
                      Call{"map", [](CardMemoryCalls& test) { ASSERT_TRUE(opened(test)); },
                           [](CardMemoryCalls& test) {
                               void* window = CardMemoryCalls::port().map(
                                   kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, test.fd_, 0);
                               if (window == MAP_FAILED)
                                   return false;
                               test.window_ = static_cast<std::byte*>(window);
                               return true;
                           }},
                      // The reset of the card, in its place in the reset sequence.
                      Call{"mailbox",
                           [](CardMemoryCalls& test) {
                               opened_and_attached(test);
                               ASSERT_EQ(test.ioctl_error(kStopMonitoring, 0), 0);
                           },
                           [](CardMemoryCalls& test) {
                               int result = -1;
                               const auto reply = test.mailbox({0x4078020E, 0, 0, 0, 0}, &result);
                               return result == 0 && reply[0] == 0x40780000u;
                           }},
                      Call{"attach",
                           [](CardMemoryCalls& test) {
                               test.open_card();
                               test.store(kHostAttachControl, 0x800);
                           },
                           [](CardMemoryCalls& test) {
                               static HostPages page(4096);
                               return test.attach(7, page.data(), 4096) == 0;
                           }}),
    [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

// close(2) releases the descriptor whatever it then reports; so does the
// card, which only fails to journal and log the close without memory.
TEST_F(CardMemoryTest, ACloseThatRunsOutOfMemoryStillReleasesEverything) {
    HostPages page(4096);
    u64 tried = 0;
    for (u64 from = 1;; ++from) {
        close_card();
        ASSERT_TRUE(port().forget(name_));
        open_card();
        store(kHostAttachControl, 0x800);
        ASSERT_EQ(attach(3, page.data(), 4096), 0);
        const usize descriptors = port().open_descriptors();
        log::Capture capture(*log::Filter::parse("vuq_sim=debug"));
        int closed = -1;
        int error = 0;
        tried = watched(from, [&] {
            closed = port().close(fd_);
            error = errno;
        });
        fd_ = -1;
        EXPECT_EQ(port().open_descriptors(), descriptors - 1) << from;
        EXPECT_FALSE(card().is_open()) << from;
        EXPECT_TRUE(card().attachments().empty()) << from;
        if (tried < from) {
            EXPECT_EQ(closed, 0);
            EXPECT_EQ(card().journal().size(), 1u);
            EXPECT_EQ(capture.with_message("card closed").size(), 1u);
            break;
        }
        EXPECT_EQ(closed, -1) << from;
        EXPECT_EQ(error, ENOMEM) << from;
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
    EXPECT_GT(tried, 0u);
}

TEST_F(CardMemoryTest, AnUnmapNeedsNoMemory) {
    open_card();
    int unmapped = -1;
    EXPECT_EQ(watched(1, [&] { unmapped = port().unmap(window_, kWindowBytes); }), 0u);
    EXPECT_EQ(unmapped, 0);
    window_ = nullptr;
}

}  // namespace
}  // namespace vuq::sim::testing
