/*
 * Checks the display, debug and cause forms of each `DriverError` variant, including errors
 * wrapped from the package and ELF layers. It also checks how quotes are escaped in the debug
 * form, and that `io_error` builds its error from the current `errno`.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vuq/driver/error.hpp"

namespace vuq::driver {
namespace {

TEST(DriverError, DisplayDebugAndCauseOfEveryVariant) {
    // `cause` is present for the Io, Package and Elf variants, which wrap another error, and is
    // empty for Invalid and Timeout.
    struct Case {
        DriverError error;
        DriverError::Kind kind;
        const char* display;
        const char* debug;
        std::optional<std::string> cause;
    };
    const Case cases[] = {
        {DriverError::io("open VUQ device", std::error_code(ENOENT, std::system_category())),
         DriverError::Kind::Io, "open VUQ device: No such file or directory (os error 2)",
         "Io { operation: \"open VUQ device\", source: Os { code: 2, message: \"No such file or "
         "directory\" } }",
         "No such file or directory (os error 2)"},
        {DriverError::invalid("NUL in path"), DriverError::Kind::Invalid,
         "invalid device data: NUL in path", "Invalid(\"NUL in path\")", std::nullopt},
        {DriverError::timeout("HSP register 0x302c: expected 0, observed 1"),
         DriverError::Kind::Timeout, "device timeout: HSP register 0x302c: expected 0, observed 1",
         "Timeout(\"HSP register 0x302c: expected 0, observed 1\")", std::nullopt},
        {package::PackageError::invalid("application has no tiles"), DriverError::Kind::Package,
         "package error: invalid package: application has no tiles",
         "Package(Invalid(\"application has no tiles\"))",
         "invalid package: application has no tiles"},
        {elf::ObjectError{"not an ELF file"}, DriverError::Kind::Elf, "ELF error: not an ELF file",
         "Elf(\"not an ELF file\")", "not an ELF file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.cause(), c.cause);
    }
}

// Inside the debug form, a quote in the text is escaped with a backslash, so the text stays
// delimited by its outer quotes.
TEST(DriverError, QuotesTextsInTheDebugForm) {
    EXPECT_EQ(DriverError::invalid("unknown host call \"a\"").debug(),
              "Invalid(\"unknown host call \\\"a\\\"\")");
}

TEST(DriverError, IoErrorTakesTheThreadsLastError) {
    // `errno` is set right before the call, so the error reflects the last error of this thread at
    // the moment `io_error` runs.
    errno = EBUSY;
    const DriverError error = io_error("attach host buffer");
    EXPECT_EQ(error.display(), "attach host buffer: Device or resource busy (os error 16)");
    EXPECT_EQ(error.io_error(), std::error_code(EBUSY, std::system_category()));
    // `message` keeps only the operation name, without the system error text.
    EXPECT_EQ(error.message(), "attach host buffer");
}

}  // namespace
}  // namespace vuq::driver
