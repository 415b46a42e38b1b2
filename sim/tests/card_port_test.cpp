// The simulated port: descriptors, windows, their errors, the registry of
// cards and the virtual clock.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "card_test_support.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim::testing {
namespace {

using std::chrono::microseconds;

using CardPortTest = CardTest;

TEST_F(CardPortTest, OpenGivesARealDescriptorAndMapAWindowThatOnlyThePortReaches) {
    // Baselines taken before the open, so the checks below compare increments of the port's
    // counts.
    const usize descriptors = port().open_descriptors();
    const usize windows = port().mapped_windows();
    open_card({}, false);
    EXPECT_EQ(port().open_descriptors(), descriptors + 1);
    EXPECT_EQ(port().mapped_windows(), windows + 1);
    // A memfd: the descriptor is a real one, closed on exec.
    EXPECT_NE(::fcntl(fd_, F_GETFD) & FD_CLOEXEC, 0);
    // The window is a reservation with no access: mincore sees it mapped.
    unsigned char residency = 0;
    // mincore fails with ENOMEM on unmapped ranges, so a 0 return shows the window's first page is
    // mapped even though it grants no access.
    EXPECT_EQ(::mincore(window_, 4096, &residency), 0);
    // The window itself has no access, so the value goes through the port's store and load rather
    // than through the pointer.
    store(0x46FFC, 0xDEADBEEF);
    EXPECT_EQ(load(0x46FFC), 0xDEADBEEFu);
    close_card();
    EXPECT_EQ(port().open_descriptors(), descriptors);
    EXPECT_EQ(port().mapped_windows(), windows);
}

// An open without O_CLOEXEC fails with EINVAL and one warning naming the path. A second open while
// the card is open fails with EBUSY.
TEST_F(CardPortTest, OpenRefusesBadFlagsAndASecondOpen) {
    {
        log::Capture capture;
        errno = 0;
        EXPECT_EQ(port().open(path().c_str(), O_RDWR), -1);
        EXPECT_EQ(errno, EINVAL);
        const auto warned = capture.with_message("unexpected open flags for a simulated card");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(*warned[0].field("path"), log::Value(path()));
    }
    open_card({}, false);
    errno = 0;
    EXPECT_EQ(port().open(path().c_str(), O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EBUSY);
}

// The driver sees only EINVAL, so the reason goes out as a warning, which the
// default filter shows.
TEST_F(CardPortTest, AMalformedNameIsRefusedWithAWarningGivingTheReason) {
    // Every malformed name fails to open with EINVAL. Its one warning has target vuq_sim, the full
    // name as its path field and a string error field that contains the case's reason.
    struct Case {
        const char* options;
        const char* reason;
    };
    for (const Case& c : {
             Case{"threads=-1", "bad option 'threads=-1'"},
             Case{"latency=slow", "bad option 'latency=slow'"},
             Case{"strict=2", "bad option 'strict=2'"},
             Case{"fault=nope", "unknown fault 'nope'"},
             Case{"fault=open:EIO@0", "bad open number"},
             Case{"fault=open:EBOGUS", "'EBOGUS' is not an errno"},
         }) {
        // The capture uses the "info" filter, so the warning must pass that level to be seen.
        log::Capture capture(*log::Filter::parse("info"));
        const std::string name = path(c.options);
        errno = 0;
        EXPECT_EQ(port().open(name.c_str(), O_RDWR | O_CLOEXEC), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        const auto warned = capture.with_message("bad simulated device name");
        ASSERT_EQ(warned.size(), 1u) << name;
        EXPECT_EQ(warned[0].level, log::Level::Warn) << name;
        EXPECT_EQ(warned[0].target, "vuq_sim") << name;
        EXPECT_EQ(*warned[0].field("path"), log::Value(name)) << name;
        // get_if yields null unless the error field holds a string, and the ASSERT stops the case
        // before the dereference.
        const auto* error = std::get_if<std::string>(warned[0].field("error"));
        ASSERT_NE(error, nullptr) << name;
        EXPECT_NE(error->find(c.reason), std::string::npos) << name << ": " << *error;
    }
}

// map takes only the full kWindowBytes, read and write access, MAP_SHARED, offset 0 and a
// descriptor the port opened. Each case below breaks one of these and fails with its own errno. A
// second map of the same open gives EBUSY.
TEST_F(CardPortTest, MapAndUnmapCheckTheirArguments) {
    const int fd = port().open(path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        usize length;
        int prot;
        int flags;
        int fd;
        off_t offset;
        int error;
    };
    const int rw = PROT_READ | PROT_WRITE;
    for (const Case& c : {
             // fd + 1000 is a descriptor the port never handed out, so the error is EBADF rather
             // than EINVAL.
             Case{kWindowBytes, rw, MAP_SHARED, fd + 1000, 0, EBADF},
             Case{0x1000, rw, MAP_SHARED, fd, 0, EINVAL},
             Case{kWindowBytes, PROT_READ, MAP_SHARED, fd, 0, EINVAL},
             Case{kWindowBytes, rw, MAP_PRIVATE, fd, 0, EINVAL},
             Case{kWindowBytes, rw, MAP_SHARED, fd, 4096, EINVAL},
         }) {
        errno = 0;
        EXPECT_EQ(port().map(c.length, c.prot, c.flags, c.fd, c.offset), MAP_FAILED);
        EXPECT_EQ(errno, c.error);
    }
    void* window = port().map(kWindowBytes, rw, MAP_SHARED, fd, 0);
    ASSERT_NE(window, MAP_FAILED);
    errno = 0;
    EXPECT_EQ(port().map(kWindowBytes, rw, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EBUSY);

    // Closing the descriptor leaves the window usable until it is unmapped.
    EXPECT_EQ(port().close(fd), 0);
    // store32 and load32 take the window base and a byte offset, and still reach the card after
    // the descriptor is closed.
    port().store32(static_cast<std::byte*>(window), 0x100, 7);
    EXPECT_EQ(port().load32(static_cast<std::byte*>(window), 0x100), 7u);
    errno = 0;
    // unmap needs the whole window length: a partial length gives EINVAL, and so does unmapping
    // the same window again.
    EXPECT_EQ(port().unmap(window, 0x1000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port().unmap(window, kWindowBytes), 0);
    errno = 0;
    EXPECT_EQ(port().unmap(window, kWindowBytes), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The descriptor was closed above, so both close and ioctl on it give EBADF.
    EXPECT_EQ(port().close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(port().ioctl(fd, kAttachVuq, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// Register contents survive a close and a reopen, and only reset_card clears them. opens() counts
// both opens of this card.
TEST_F(CardPortTest, TheCardPersistsAcrossOpensUntilItsReset) {
    open_card();
    store(0x100, 0x1234);
    close_card();
    open_card({}, false);
    EXPECT_EQ(load(0x100), 0x1234u);
    reset_card();
    EXPECT_EQ(load(0x100), 0u);
    EXPECT_EQ(card().opens(), 2u);
}

// Each load, store and ioctl advances the virtual clock by exactly CardPort::kAccessCost. A 100 s
// sleep advances it by exactly that amount, yet takes under 5 s of wall time.
TEST_F(CardPortTest, EveryCallCostsOneAccessAndSleepsOnlyMoveTheClock) {
    open_card();
    const Nanoseconds start = now();
    load(0x100);
    store(0x100, 1);
    ioctl(kNotifyReset, 0);
    EXPECT_EQ(now() - start, 3 * CardPort::kAccessCost);
    const auto wall = std::chrono::steady_clock::now();
    sleep(std::chrono::seconds(100));
    EXPECT_EQ(now() - start, 3 * CardPort::kAccessCost + std::chrono::seconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(5));
}

// fault=open:EBUSY makes the open itself fail with EBUSY. The failed attempt still counts as this
// card's first open, which sets the numbering for the "@3" below.
TEST_F(CardPortTest, OpenAndMapFaultsFollowTheDeviceName) {
    errno = 0;
    EXPECT_EQ(port().open(path("fault=open:EBUSY").c_str(), O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EBUSY);

    // "@3": only the third open of the card (the failed one above was the
    // first) fails to map.
    const std::string second = path("fault=map:ENOMEM@3");
    int fd = port().open(second.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* window = port().map(kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(window, MAP_FAILED);
    EXPECT_EQ(port().unmap(window, kWindowBytes), 0);
    EXPECT_EQ(port().close(fd), 0);
    // This is the third open: the first open of the second name was the second.
    fd = port().open(second.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(port().map(kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    // Once: the next map of the same open succeeds.
    window = port().map(kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(window, MAP_FAILED);
    EXPECT_EQ(port().unmap(window, kWindowBytes), 0);
    EXPECT_EQ(port().close(fd), 0);
}

// Closing with an attachment still in place drops it and journals J10, while register 0x104 keeps
// the value stored before the close.
TEST_F(CardPortTest, CloseDropsTheAttachmentsButDoesNotResetTheCard) {
    open_card();
    HostPages pages(4096);
    store(kHostAttachControl, 0x800);
    ASSERT_EQ(attach(3, pages.data(), 4096), 0);
    store(0x104, 5);
    close_card();
    EXPECT_TRUE(card().attachments().empty());
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J10});
    EXPECT_EQ(card().peek_register(0x104), 5u);
}

// Options hold only for the open that names them. The plain open that follows returns to the
// poison fill, strict checks and threads 0.
TEST_F(CardPortTest, TheNamesOptionsHoldForTheirOpen) {
    HostPages page(4096);
    // sram=zero: tile memory nothing wrote reads 0; strict=0: no journal.
    open_card("sram=zero&strict=0&threads=2");
    EXPECT_EQ(card().read_sram(17, 0x80000), 0u);
    EXPECT_FALSE(card().engine().options().strict);
    EXPECT_EQ(card().engine().options().threads, 2u);
    // strict=0, so attaching without kHostAttachControl is not journalled. Compare with the same
    // attach under strict checks below, which journals J8.
    EXPECT_EQ(attach(0, page.data(), 4096), 0);  // without host attach control
    EXPECT_TRUE(card().journal().empty());
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
    close_card();
    // The next open's defaults: the poison fill after its reset, strict checks.
    open_card();
    EXPECT_EQ(card().read_sram(17, 0x80000), kPoisonFill);
    EXPECT_TRUE(card().engine().options().strict);
    EXPECT_EQ(card().engine().options().threads, 0u);
    EXPECT_EQ(attach(0, page.data(), 4096), 0);
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J8});
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

// A different name after "sim:" opens a separate card with its own registers. forget refuses while
// that card is open and succeeds once it is closed.
TEST_F(CardPortTest, CardsAreKeptApartByName) {
    open_card();
    store(0x100, 1);
    const std::string other = "sim:" + name_ + "-other";
    const int fd = port().open(other.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* window = port().map(kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(window, MAP_FAILED);
    EXPECT_EQ(port().load32(static_cast<std::byte*>(window), 0x100), 0u);
    EXPECT_FALSE(port().forget(name_ + "-other"));
    EXPECT_EQ(port().unmap(window, kWindowBytes), 0);
    EXPECT_EQ(port().close(fd), 0);
    EXPECT_TRUE(port().forget(name_ + "-other"));
}

}  // namespace
}  // namespace vuq::sim::testing
