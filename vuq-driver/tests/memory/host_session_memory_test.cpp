// The host session when memory runs out.

#include <functional>
#include <new>

#include "helpers.hpp"
#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/host_session.hpp"
#include "watched_allocations.hpp"

namespace vuq::driver::testing {
namespace {

// Four pages, attached in an order of their own, and one call.
package::HostExchange protocol() {
    package::HostExchange p;
    p.startup_mark = 23;
    p.command_page = 3;
    p.command_offset = 8;
    p.pages = {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}};
    p.attach_order = {3, 0, 1, 2};
    p.calls.push_back(package::HostCall{.name = "graph", .command = 1, .phases = 1});
    return p;
}

using HostSessionMemoryTest = FakeDeviceTest;

// Memory runs out at every allocation of the start in turn, from its first
// to one past its last: whatever the start got to, the card holds none of
// the session's pages once the session is released. A page the card holds
// and the session forgot would stay attached to memory the session unmaps.
TEST_F(HostSessionMemoryTest, MemoryRunningOutInTheStartLeavesNoPageAttached) {
    // The device acknowledges every acknowledgement at once.
    fake().on_store = [](u32 offset, u32 value) {
        if (offset == hsp_acknowledge_register && value != 0)
            fake().registers[offset] = 0;
    };
    u64 tried = 0;
    u64 from = 1;
    for (;; ++from) {
        // The registers as a fresh card has them, and room for the calls
        // the fake records: only the session's allocations and the card's
        // attachments are counted.
        fake().registers = {{hsp_acknowledge_register, 0},
                            {hsp_doorbell_register, 0},
                            {host_attach_control_register, 0}};
        fake().calls.clear();
        fake().calls.reserve(1024);
        {
            auto made = HostSession::create(device(), protocol());
            ASSERT_TRUE(made) << made.error().display();
            std::optional<Result<void>> started;
            bool ran_out = false;
            tried = watched(from, [&] {
                try {
                    started = made->start();
                } catch (const std::bad_alloc&) {
                    ran_out = true;
                }
            });
            if (tried < from) {
                ASSERT_TRUE(started && *started) << "with memory enough";
                EXPECT_EQ(fake().attachments.size(), 4u);
                break;
            }
            EXPECT_TRUE(ran_out || (started && !*started)) << "allocation " << from;
        }
        EXPECT_TRUE(fake().attachments.empty())
            << fake().attachments.size() << " pages attached after allocation " << from
            << " failed";
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_TRUE(fake().attachments.empty());
    EXPECT_GT(from, 1u) << "the start needs no memory";
}

}  // namespace
}  // namespace vuq::driver::testing
