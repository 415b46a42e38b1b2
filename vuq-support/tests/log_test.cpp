/*
 * Tests the logging module. They cover how Filter parses directive strings and decides per level
 * and target, and the fallback when the environment gives no usable filter. They pin the exact
 * text and JSON lines built for an event, colour and NO_COLOR, and how a path field is escaped.
 * Capture is checked together with the VUQ_* macros. A fixed time stands in for the clock so
 * timestamps compare exactly, and every environment variable set here is unset before its test
 * ends.
 */
#include "vuq/support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace vuq::log {
namespace {

using namespace std::chrono;

// The 42 microseconds show up as ".000042Z", so a line carries six fraction digits in UTC.
const system_clock::time_point kTime =
    sys_days{year{2026} / 12 / 12} + hours{13} + minutes{5} + seconds{9} + microseconds{42};

TEST(LogFilter, DirectivesPerTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // A bare level sets the default. target=level overrides it for that target, and a bare target
    // name enables every level for it. Targets with neither stay off: with only
    // "vuq_compiler=debug", an error from vuq_driver is dropped. "vuq" is not taken as a prefix of
    // "vuq_compiler". Level names match in any case.
    const Case cases[] = {
        {"info", Level::Info, "vuq_driver", true},
        {"info", Level::Debug, "vuq_driver", false},
        {"info,vuq_driver=trace", Level::Trace, "vuq_driver", true},
        {"info,vuq_driver=trace", Level::Debug, "vuq_compiler", false},
        {"vuq_compiler=debug", Level::Debug, "vuq_compiler", true},
        {"vuq_compiler=debug", Level::Error, "vuq_driver", false},
        {"vuq_compiler", Level::Trace, "vuq_compiler", true},
        {"warn,vuq_compiler=off", Level::Error, "vuq_compiler", false},
        {"WARN", Level::Info, "x", false},
        {"WARN", Level::Warn, "x", true},
        {"vuq=debug", Level::Debug, "vuq_compiler", false},
        {"off", Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
    }
    // An unknown level name or a space makes the whole string fail to parse.
    EXPECT_FALSE(Filter::parse("vuq_driver=loud"));
    EXPECT_FALSE(Filter::parse("a b"));
}

// passes_any is false only when every directive is off, a lone "vuq_driver=off" included, since no
// default then lets anything through.
TEST(LogFilter, PassesAnythingUnlessEveryDirectiveIsOff) {
    const struct {
        const char* directives;
        bool passes;
    } cases[] = {
        {"off", false},
        {"off,vuq_driver=off", false},
        {"error", true},
        {"off,vuq_driver=trace", true},
        {"vuq_driver=off", false},
        {"vuq_driver", true},
    };
    for (const auto& c : cases) {
        const std::optional<Filter> filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->passes_any(), c.passes) << c.directives;
    }
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
    // A value that fails to parse and an empty value both fall back to info, like an unset
    // variable, while a valid "debug" is used as given.
    for (const char* value : {"bogus=level", "\xff\xfe", ""}) {
        setenv("VUQ_LOG_TEST_FILTER", value, 1);
        Filter f = Filter::from_environment("VUQ_LOG_TEST_FILTER");
        EXPECT_TRUE(f.enabled(Level::Info, "vuq_driver")) << value;
        EXPECT_FALSE(f.enabled(Level::Debug, "vuq_driver")) << value;
    }
    unsetenv("VUQ_LOG_TEST_FILTER");
    EXPECT_TRUE(Filter::from_environment("VUQ_LOG_TEST_FILTER").enabled(Level::Info, "x"));
    setenv("VUQ_LOG_TEST_FILTER", "debug", 1);
    EXPECT_TRUE(Filter::from_environment("VUQ_LOG_TEST_FILTER").enabled(Level::Debug, "x"));
    unsetenv("VUQ_LOG_TEST_FILTER");
}

// One field of each kind: unsigned, negative, a string holding quotes, a display value, a double,
// a bool and a 128-bit value (2 to the 100th) too wide for 64 bits.
Event sample_event() {
    return Event{Level::Info,
                 "vuq_runtime",
                 "host run completed",
                 {Field("tiles", u32{1472}), Field("delta", -3), Field("path", "/tmp/a \"b\""),
                  display("kind", "Graph"), Field("ratio", 0.5), Field("ok", true),
                  Field("big", u128{1} << 100)}};
}

TEST(LogFormat, TextLine) {
    // The level is right-aligned in five columns (" INFO", "DEBUG"). Strings are quoted with inner
    // quotes escaped, a display value is written bare, and an event without fields ends at its
    // message.
    EXPECT_EQ(format_text(sample_event(), kTime, false),
              "2026-12-12T13:05:09.000042Z  INFO host run completed tiles=1472 delta=-3 "
              "path=\"/tmp/a \\\"b\\\"\" kind=Graph ratio=0.5 ok=true "
              "big=1267650600228229401496703205376");
    Event debug{Level::Debug, "t", "m", {}};
    EXPECT_EQ(format_text(debug, kTime, false), "2026-12-12T13:05:09.000042Z DEBUG m");
}

TEST(LogFormat, ColouredTextLineKeepsTheSameContent) {
    std::string line = format_text(sample_event(), kTime, true);
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    std::string stripped;
    // Each escape is skipped from ESC up to its closing 'm', which assumes every colour code is
    // that kind. The rest must equal the uncoloured line byte for byte.
    for (usize i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            while (line[i] != 'm')
                ++i;
            continue;
        }
        stripped.push_back(line[i]);
    }
    EXPECT_EQ(stripped, format_text(sample_event(), kTime, false));
}

TEST(LogFormat, NoColorMustBeNonEmpty) {
    // NO_COLOR counts only when set and non-empty.
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"1", true}};
    for (auto [value, requested] : cases) {
        if (value)
            setenv("NO_COLOR", value, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(no_color_requested(), requested) << (value ? value : "unset");
    }
    unsetenv("NO_COLOR");
}

TEST(LogFormat, JsonLine) {
    EXPECT_EQ(format_json(sample_event(), kTime),
              "{\"timestamp\":\"2026-12-12T13:05:09.000042Z\",\"level\":\"INFO\",\"fields\":{"
              "\"message\":\"host run completed\",\"tiles\":1472,\"delta\":-3,"
              "\"path\":\"/tmp/a \\\"b\\\"\",\"kind\":\"Graph\",\"ratio\":0.5,\"ok\":true,"
              "\"big\":1267650600228229401496703205376}}");
    Event control{Level::Trace, "t", "a\x01\n", {}};
    EXPECT_EQ(format_json(control, kTime),
              "{\"timestamp\":\"2026-12-12T13:05:09.000042Z\",\"level\":\"TRACE\",\"fields\":{"
              "\"message\":\"a\\u0001\\n\"}}");
}

TEST(LogFormat, JsonLineShowsNonFiniteFloatsAsNull) {
    // JSON has no infinities or NaN; a line must stay valid JSON, for example
    // the cycle figures of a profile taken with a clock of 0.
    const Event event{Level::Info,
                      "t",
                      "m",
                      {Field("graph_ms", std::numeric_limits<double>::infinity()),
                       Field("tflops", std::numeric_limits<double>::quiet_NaN())}};
    // Non-finite doubles become null in JSON, while the text line shows them as inf and nan.
    EXPECT_EQ(format_json(event, kTime),
              "{\"timestamp\":\"2026-12-12T13:05:09.000042Z\",\"level\":\"INFO\",\"fields\":{"
              "\"message\":\"m\",\"graph_ms\":null,\"tflops\":null}}");
    EXPECT_THAT(format_text(event, kTime, false), testing::EndsWith("m graph_ms=inf tflops=nan"));
}

TEST(LogFormat, APathFieldStaysOnOneLineAndShowsApartFromEveryOther) {
    // A path may hold any bytes: a line break, a colour code, malformed UTF-8,
    // a bidirectional control; and a backslash, which an escape starts with.
    const struct {
        std::string path;
        std::string text;  // the text line's field
        std::string json;  // the JSON line's field, as JSON writes it
    } cases[] = {
        {"nodir\nFAKE LINE \x1b[31m/x", R"(nodir\nFAKE LINE \u{1b}[31m/x)",
         R"(nodir\\nFAKE LINE \\u{1b}[31m/x)"},
        {"q\xff.json", R"(q\xff.json)", R"(q\\xff.json)"},
        {"q\xfe.json", R"(q\xfe.json)", R"(q\\xfe.json)"},
        {R"(q\xff.json)", R"(q\\xff.json)", R"(q\\\\xff.json)"},
        {"gemm\xe2\x80\xae"
         "fdp.pkg",
         R"(gemm\u{202e}fdp.pkg)", R"(gemm\\u{202e}fdp.pkg)"},
        {"gr\xc3\xa4ph 1.pkg", "gr\xc3\xa4ph 1.pkg", "gr\xc3\xa4ph 1.pkg"},
    };
    for (const auto& c : cases) {
        const Event event{Level::Warn, "t", "m", {display_path("path", c.path)}};
        EXPECT_EQ(format_text(event, kTime, false),
                  "2026-12-12T13:05:09.000042Z  WARN m path=" + c.text);
        EXPECT_EQ(format_json(event, kTime),
                  R"({"timestamp":"2026-12-12T13:05:09.000042Z","level":"WARN","fields":{)"
                  R"("message":"m","path":")" +
                      c.json + R"("}})");
    }
}

TEST(LogCapture, RecordsEnabledEventsAndSkipsFieldsOfDisabledOnes) {
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("map");
    };
    // Only vuq_compiler at info and above passes this filter, so the debug event and the
    // vuq_driver event are both dropped.
    Capture capture(*Filter::parse("vuq_compiler=info"));
    VUQ_DEBUG("vuq_compiler", "detail", Field("map", expensive()));
    VUQ_INFO("vuq_compiler", "milestone", Field("map", expensive()));
    VUQ_INFO("vuq_driver", "other target", Field("map", expensive()));
    // The fields of a dropped event are never evaluated: expensive() ran once, for the one event
    // that passed.
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.events().size(), 1u);
    const Event& e = capture.events()[0];
    EXPECT_EQ(e.message, "milestone");
    EXPECT_EQ(e.target, "vuq_compiler");
    ASSERT_NE(e.field("map"), nullptr);
    // A string field is held as the std::string alternative of the field's value.
    EXPECT_EQ(std::get<std::string>(*e.field("map")), "map");
    EXPECT_EQ(capture.with_message("milestone").size(), 1u);
}

TEST(LogCapture, NestedCapturesRestoreTheOuterOne) {
    // A default Capture records even trace events. The inner one takes events while it lives, and
    // the outer one records again once it is gone.
    Capture outer;
    {
        Capture inner;
        VUQ_TRACE("t", "inner");
        EXPECT_EQ(inner.events().size(), 1u);
    }
    VUQ_TRACE("t", "outer");
    ASSERT_EQ(outer.events().size(), 1u);
    EXPECT_EQ(outer.events()[0].message, "outer");
}

}  // namespace
}  // namespace vuq::log
