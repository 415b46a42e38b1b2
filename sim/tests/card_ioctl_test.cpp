// The kernel driver's ioctls as the card serves them: the reset sequence, the
// mailbox, host buffer attachments and their errors, and the ioctl fault.

#include "card_test_support.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim::testing {
namespace {

using CardIoctlTest = CardTest;

// Until kAttachVuq succeeds, the other requests fail with ENODEV before their argument is checked.
// Attach refuses argument 1 with EINVAL and takes 0. After that, the pointer-taking requests reach
// their argument and fail with EFAULT on 0.
TEST_F(CardIoctlTest, EveryIoctlButAttachWaitsForAttachVuq) {
    fd_ = port().open(path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    EXPECT_EQ(ioctl_error(kSetVuqId, 0), ENODEV);
    EXPECT_EQ(ioctl_error(kDetachAll, 0), ENODEV);
    EXPECT_EQ(ioctl_error(kAttachVuq, 1), EINVAL);
    EXPECT_EQ(ioctl_error(kAttachVuq, 0), 0);
    EXPECT_EQ(ioctl_error(kSetVuqId, 2), EINVAL);
    EXPECT_EQ(ioctl_error(kSetVuqId, 0), 0);
    // 0xED99 is not a request the card serves, so the port answers ENOTTY, as for any unknown
    // ioctl.
    EXPECT_EQ(ioctl_error(0xED99, 0), ENOTTY);
    // Each of these reads a record through its argument, so an argument of 0 used as a pointer
    // gives EFAULT.
    EXPECT_EQ(ioctl_error(kMailbox, 0), EFAULT);
    EXPECT_EQ(ioctl_error(kSecondaryId, 0), EFAULT);
    EXPECT_EQ(ioctl_error(kAttachBuffer, 0), EFAULT);
}

// The value stored at 0x100 before the reset reads back as 0 after it, and the sequence adds no
// journal entry.
TEST_F(CardIoctlTest, TheDriversResetSequenceResetsTheCardAndJournalsNothing) {
    open_card({}, false);
    store(0x100, 9);
    reset_card();
    EXPECT_EQ(load(0x100), 0u);
    EXPECT_TRUE(card().journal().empty());
}

// A kStartMonitoring sent before the card expects it journals one J1. A mailbox request with an
// unknown word still returns 0 with an all-zero reply, but journals J1 twice.
TEST_F(CardIoctlTest, OutOfOrderIoctlsAndUnknownMailboxRequestsAreJournalled) {
    open_card({}, false);
    EXPECT_EQ(ioctl(kStartMonitoring, 0), 0);
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J1});
    card().clear_journal();
    int result = -1;
    // mailbox fills its second argument with the ioctl result and returns the five reply words.
    const auto reply = mailbox({0x12345678, 1, 2, 3, 4}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply, (std::array<u32, 5>{}));
    // Out of order as well as unknown.
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>(2, JournalCode::J1));
}

TEST_F(CardIoctlTest, ResetWhileMonitoringIsJournalled) {
    open_card();
    EXPECT_EQ(mailbox({0x4078020E, 0, 0, 0, 0})[0], 0x40780000u);
    const auto codes = journal_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), JournalCode::J1), 2);  // order and monitoring
}

// The fault replaces word 0 of the next mailbox reply only: the second identical request gets the
// normal reply.
TEST_F(CardIoctlTest, MailboxReplyFault) {
    open_card("fault=mailbox-reply:0x12340000", false);
    ASSERT_EQ(ioctl(kStopMonitoring, 0), 0);
    EXPECT_EQ(mailbox({0x4078020E, 0, 0, 0, 0})[0], 0x12340000u);
    EXPECT_EQ(mailbox({0x4078020E, 0, 0, 0, 0})[0], 0x40780000u);
}

TEST_F(CardIoctlTest, IoctlFaultPicksTheNthRequestAndItsResult) {
    // Two faults joined by '&'. The first makes the second attach fail with ENOMEM. The second
    // makes the first detach-all return 1 with errno EIO, as asserted below.
    open_card("fault=ioctl:0xC008ED0B:ENOMEM:2&fault=ioctl:0xED12:EIO:1:1");
    HostPages pages(2 * 4096);
    // Stored before attaching so that the attaches are not journalled as J8 (see
    // AttachWithoutHostAttachControlIsJournalled).
    store(kHostAttachControl, 0x800);
    EXPECT_EQ(attach(0, pages.data(), 4096), 0);
    EXPECT_EQ(attach(1, pages.data() + 4096, 4096), ENOMEM);
    // Retrying index 1 succeeds because the fault fired only on the second request, and the failed
    // attach left no entry: the table holds two afterwards.
    EXPECT_EQ(attach(1, pages.data() + 4096, 4096), 0);
    errno = 0;
    // The faulted detach-all removes nothing, and the next call does the detaching.
    EXPECT_EQ(ioctl(kDetachAll, 0), 1);  // a positive failure
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(card().attachments().size(), 2u);
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
    EXPECT_TRUE(card().attachments().empty());

    // Faults of the name count from their own open.
    close_card();
    fd_ = port().open(path("fault=ioctl:0xC008ED0A:EIO").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    EXPECT_EQ(ioctl_error(kAttachVuq, 0), EIO);
    EXPECT_EQ(ioctl_error(kAttachVuq, 0), 0);
}

// A null pointer gives EFAULT. A zero length, or a range that wraps past the top of the address
// space, gives EINVAL. A range that covers the unmapped page gives EFAULT, and an index already in
// use gives EBUSY.
TEST_F(CardIoctlTest, AttachChecksTheRecordAndTheMemory) {
    open_card();
    store(kHostAttachControl, 0x800);
    HostPages pages(3 * 4096);
    // An unmapped range: the middle page is released.
    ASSERT_EQ(::munmap(pages.data() + 4096, 4096), 0);
    EXPECT_EQ(attach(0, nullptr, 4096), EFAULT);
    EXPECT_EQ(attach(0, pages.data(), 0), EINVAL);
    EXPECT_EQ(attach(0, reinterpret_cast<void*>(~u64{0} - 10), 4096), EINVAL);
    EXPECT_EQ(attach(0, pages.data(), 2 * 4096), EFAULT);
    // A start 100 bytes into the page and a length that is not a page multiple are accepted and
    // recorded as given, as the table below shows.
    EXPECT_EQ(attach(0, pages.data() + 100, 3000), 0);
    EXPECT_EQ(attach(0, pages.data(), 4096), EBUSY);
    EXPECT_EQ(attach(7, pages.data() + 2 * 4096, 4096), 0);
    EXPECT_EQ(card().attachments(),
              (std::vector<Attachment>{
                  {0, reinterpret_cast<std::uintptr_t>(pages.data() + 100), 3000},
                  {7, reinterpret_cast<std::uintptr_t>(pages.data() + 2 * 4096), 4096}}));
    // Detaching an index that was never attached (3), or one that needs more than 32 bits, gives
    // EINVAL. So does detaching 0 a second time.
    EXPECT_EQ(ioctl_error(kDetachBuffer, 3), EINVAL);
    EXPECT_EQ(ioctl_error(kDetachBuffer, u64{1} << 32), EINVAL);
    EXPECT_EQ(ioctl_error(kDetachBuffer, 0), 0);
    EXPECT_EQ(ioctl_error(kDetachBuffer, 0), EINVAL);
    EXPECT_EQ(ioctl_error(kDetachAll, 0), 0);
    EXPECT_TRUE(card().attachments().empty());
    // None of the refused calls above left a journal entry.
    EXPECT_TRUE(card().journal().empty());
    // Restore the page so that the buffer's own release unmaps what it mapped.
    ASSERT_NE(::mmap(pages.data() + 4096, 4096, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
              MAP_FAILED);
}

// Without the kHostAttachControl store the attach still succeeds, but the card journals J8 and
// logs exactly one warning that carries the code as a string field.
TEST_F(CardIoctlTest, AttachWithoutHostAttachControlIsJournalled) {
    open_card();
    HostPages pages(4096);
    log::Capture capture;
    EXPECT_EQ(attach(0, pages.data(), 4096), 0);
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J8});
    const auto logged = capture.with_message("card protocol violation");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(*logged[0].field("code"), log::Value(std::string("J8")));
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

// With strict=0 there is no J8 for attaching without host attach control. The same page attaches
// under 65536 distinct indices, and the 65537th attach gives ENOSPC.
TEST_F(CardIoctlTest, TheAttachmentTableHasALimit) {
    open_card("strict=0");
    HostPages page(4096);
    u32 index = 0;
    for (; index < 65536; ++index)
        ASSERT_EQ(attach(index, page.data(), 4096), 0) << index;
    EXPECT_EQ(attach(index, page.data(), 4096), ENOSPC);
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

}  // namespace
}  // namespace vuq::sim::testing
