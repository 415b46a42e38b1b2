/*
 * Checks parse_device_name, which reads a "sim:" path into a card name and CardOptions, and
 * parse_fault, which reads one colon-separated fault definition; each fault= option of a name
 * carries one definition. Accepted and refused inputs are listed side by side, so the range each
 * field allows shows in the contrast between the two lists.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vuq/sim/device_name.hpp"

namespace vuq::sim {
namespace {

// An empty name after "sim:" gives card "vuq0" and default-constructed options.
TEST(CardDeviceName, CardNameDefaultsToVuq0) {
    auto name = parse_device_name("sim:");
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(name->card, "vuq0");
    EXPECT_EQ(name->options, CardOptions{});

    // Letters, digits, hyphens and underscores in the card name are kept as written.
    name = parse_device_name("sim:card-7_b");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->card, "card-7_b");
}

TEST(CardDeviceName, OptionsReplaceTheDefaults) {
    auto name = parse_device_name(
        "sim:vuq1?latency=zero&strict=0&sram=zero&threads=2&fault=sentinel-stuck");
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(name->card, "vuq1");
    EXPECT_EQ(name->options.latency, Latency::Zero);
    EXPECT_FALSE(name->options.strict);
    EXPECT_EQ(name->options.sram, SramFill::Zero);
    EXPECT_EQ(name->options.threads, 2u);
    ASSERT_EQ(name->options.faults.size(), 1u);
    EXPECT_EQ(name->options.faults[0].kind, FaultKind::SentinelStuck);

    // An empty card before "?" still gives "vuq0", and fault may repeat, each adding one entry to
    // faults.
    name = parse_device_name(
        "sim:?latency=default&strict=1&sram=pattern&fault=gs2-auto&fault=no-trap");
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(name->card, "vuq0");
    EXPECT_EQ(name->options.latency, Latency::Default);
    EXPECT_TRUE(name->options.strict);
    EXPECT_EQ(name->options.faults.size(), 2u);
}

// Refused: a blank or slash in the card name, an empty query or a trailing "&", a key with no
// value or an empty one, unknown keys or values, a thread count that is empty, signed or too
// large, a fault that parse_fault refuses, and any scheme but "sim:".
TEST(CardDeviceName, MalformedNamesAreRefused) {
    for (const char* path : {
             "sim:vu q0",
             "sim:vuq0?",
             "sim:vuq0?latency",
             "sim:vuq0?latency=",
             "sim:vuq0?latency=1",
             "sim:vuq0?strict=yes",
             "sim:vuq0?sram=ones",
             "sim:vuq0?colour=red",
             "sim:vuq0?threads=",
             "sim:vuq0?threads=+2",
             "sim:vuq0?threads=2000",
             "sim:vuq0?fault=",
             "sim:vuq0?fault=nope",
             "sim:vuq0?strict=1&",
             "sim:vuq0/x",
             "sim:vuq0?fault=open",
             "sim:vuq0?fault=open:EIO:5",
             "sim:vuq0?fault=open:EWHAT",
             "dev:vuq0",
         }) {
        EXPECT_FALSE(parse_device_name(path).has_value()) << path;
    }
}

// Only the kind is set, so each case below states just the fields its text gives and leaves the
// rest at Fault's defaults.
Fault fault(FaultKind kind) {
    Fault f;
    f.kind = kind;
    return f;
}

struct FaultCase {
    const char* definition;
    Fault expected;
};

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> cases;
    // Applies `set` to a fresh fault(kind) to build the expected value and pairs it with its
    // definition text.
    auto add = [&](const char* definition, FaultKind kind, auto&& set) {
        Fault f = fault(kind);
        set(f);
        cases.push_back({definition, f});
    };
    add("open:EBUSY", FaultKind::Open, [](Fault& f) { f.error = EBUSY; });
    // The error may be given as a number instead of a name, and "@2" fills the open field.
    add("open:16@2", FaultKind::Open, [](Fault& f) {
        f.error = 16;
        f.open = 2;
    });
    add("map:ENOMEM", FaultKind::Map, [](Fault& f) { f.error = ENOMEM; });
    add("ioctl:0xC008ED0A:EIO", FaultKind::Ioctl, [](Fault& f) {
        f.request = 0xC008ED0A;
        f.error = EIO;
    });
    // The ioctl fields come in this order: request, error, nth, result.
    add("ioctl:0xC008ED0B:ENOMEM:3:1", FaultKind::Ioctl, [](Fault& f) {
        f.request = 0xC008ED0B;
        f.error = ENOMEM;
        f.nth = 3;
        f.result = 1;
    });
    // The nth of 1 in the text stays at Fault's default in the expected value; a negative result
    // is read, and a trailing "always" sets the flag.
    add("ioctl:0xED12:EIO:1:-5:always", FaultKind::Ioctl, [](Fault& f) {
        f.request = 0xED12;
        f.error = EIO;
        f.result = -5;
        f.always = true;
    });
    add("mailbox-reply:0x12340000", FaultKind::MailboxReply,
        [](Fault& f) { f.value = 0x12340000; });
    add("mark-stuck:0x302c:1", FaultKind::MarkStuck, [](Fault& f) {
        f.reg = 0x302C;
        f.value = 1;
    });
    add("mark-upper:0x3030:0x8000", FaultKind::MarkUpper, [](Fault& f) {
        f.reg = 0x3030;
        f.value = 0x8000;
    });
    add("autoloader-stuck:2", FaultKind::AutoloaderStuck, [](Fault& f) { f.count = 2; });
    add("batch-stuck:3", FaultKind::BatchStuck, [](Fault& f) { f.count = 3; });
    add("gs1-raise:7", FaultKind::Gs1Raise, [](Fault& f) { f.value = 7; });
    add("sentinel-stuck", FaultKind::SentinelStuck, [](Fault&) {});
    add("initial-sync-stuck", FaultKind::InitialSyncStuck, [](Fault&) {});
    add("gs2-stuck:32512", FaultKind::Gs2Stuck, [](Fault& f) { f.count = 32512; });
    // A count of -1 is accepted here, though gs2-stuck refuses it.
    add("gs2-raise:-1:9", FaultKind::Gs2Raise, [](Fault& f) {
        f.count = -1;
        f.value = 9;
    });
    add("gs2-raise:4:9", FaultKind::Gs2Raise, [](Fault& f) {
        f.count = 4;
        f.value = 9;
    });
    add("gs2-auto", FaultKind::Gs2Auto, [](Fault&) {});
    add("no-trap", FaultKind::NoTrap, [](Fault&) {});
    add("no-trap:5", FaultKind::NoTrap, [](Fault& f) { f.tile = 5; });
    add("completion-word:0", FaultKind::CompletionWord, [](Fault& f) { f.value = 0; });
    add("completion-word:2:3", FaultKind::CompletionWord, [](Fault& f) {
        f.value = 2;
        f.tile = 3;
    });
    add("trap-at:89", FaultKind::TrapAt, [](Fault& f) { f.count = 89; });
    add("tdi-busy:0", FaultKind::TdiBusy, [](Fault& f) { f.tile = 0; });
    // The text names tile 0, yet the expected value leaves tile at Fault's default and sets only
    // the status 5.
    add("tdi-status:0:5", FaultKind::TdiStatus, [](Fault& f) { f.value = 5; });
    add("stop-never:12:1", FaultKind::StopNever, [](Fault& f) {
        f.tile = 12;
        f.context = 1;
    });
    add("running:12:1", FaultKind::Running, [](Fault& f) {
        f.tile = 12;
        f.context = 1;
    });
    add("worker-exception:5:1:8:30", FaultKind::WorkerException, [](Fault& f) {
        f.tile = 5;
        f.context = 1;
        f.value = 8;
        f.count = 30;
    });
    add("d2h-flip:1:0xa0000:0x1", FaultKind::D2hFlip, [](Fault& f) {
        f.tile = 1;
        f.address = 0xa0000;
        f.mask = 1;
    });
    add("d2h-drop:9", FaultKind::D2hDrop, [](Fault& f) { f.tile = 9; });
    add("h2d-flip:0x2000:0x80000000", FaultKind::H2dFlip, [](Fault& f) {
        f.address = 0x2000;
        f.mask = 0x80000000;
    });
    add("sram-flip:3:0xa0010:0xff:40", FaultKind::SramFlip, [](Fault& f) {
        f.tile = 3;
        f.address = 0xa0010;
        f.mask = 0xff;
        f.count = 40;
    });
    add("tdi-data-flip:0:0x4c820:0x2", FaultKind::TdiDataFlip, [](Fault& f) {
        f.address = 0x4c820;
        f.mask = 2;
    });
    return cases;
}

// Each definition from fault_cases must parse and compare equal to its expected Fault.
TEST(CardDeviceName, EveryFaultDefinitionIsRead) {
    for (const FaultCase& c : fault_cases()) {
        auto parsed = parse_fault(c.definition);
        ASSERT_TRUE(parsed.has_value()) << c.definition << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.definition;
    }
}

// Each is refused where a close variant above is accepted: autoloader-stuck 3 against 2, status 0
// or 8 against 5, context 7 or 0 against 1, value 16 against 8, register 0x3034 against 0x302c, an
// nth of 0, a missing or extra argument, "@0", too few fields, or a non-numeric count.
TEST(CardDeviceName, MalformedFaultsAreRefused) {
    for (const char* definition : {
             "autoloader-stuck:3",
             "tdi-status:0:0",
             "tdi-status:0:8",
             "stop-never:1:7",
             "worker-exception:5:0:8:1",
             "worker-exception:5:1:16:1",
             "mark-stuck:0x3034:1",
             "ioctl:0xED12:EIO:0",
             "gs2-stuck",
             "gs2-stuck:-1",
             "sentinel-stuck:1",
             "open:EIO@0",
             "d2h-flip:1:2",
             "sram-flip:1:2:3",
             "gs2-raise:x:1",
         }) {
        EXPECT_FALSE(parse_fault(definition).has_value()) << definition;
    }
}

}  // namespace
}  // namespace vuq::sim
