/*
 * Checks that a RuntimeError built from a plain message shows that text as it is, and that each
 * library's error converts into a RuntimeError unchanged, can be found again by its type through
 * library_error and keeps its library's own display. The last test checks that VUQ_TRY, inside a
 * function returning Result<int>, passes on a failed exchange::Result as a RuntimeError that still
 * holds the exchange error.
 */
#include "vuq/runtime/error.hpp"

#include <gtest/gtest.h>

#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

TEST(RuntimeError, MessageIsShownAsItIs) {
    const RuntimeError error = RuntimeError::message("missing exchange plan address");
    EXPECT_EQ(error.display(), "missing exchange plan address");
    ASSERT_NE(error.text(), nullptr);
    EXPECT_EQ(error.library_error<exchange::ExchangeError>(), nullptr);
}

// The error carried as it is, with the library's own display.
template <typename E>
void expect_carried(const E& error) {
    SCOPED_TRACE(error.display());
    // Implicit conversion from the library error; after it the text slot must be null, because the
    // error is kept as a typed library error and not as a message.
    const RuntimeError carried = error;
    EXPECT_EQ(carried.display(), error.display());
    ASSERT_NE(carried.library_error<E>(), nullptr);
    EXPECT_EQ(*carried.library_error<E>(), error);
    EXPECT_EQ(carried.text(), nullptr);
}

TEST(RuntimeError, LibraryErrorsPassThroughUnchanged) {
    expect_carried(exchange::ExchangeError::tile(1500));
    expect_carried(compiler::CompileError::graph("bad"));
    expect_carried(package::PackageError::invalid("empty package"));
    expect_carried(elf::ElfError::link("duplicate symbol f"));
    expect_carried(driver::DriverError::timeout("TDI instruction"));
}

Result<int> fails_in_the_exchange_library() {
    // The failing result is built directly, so the return below is never reached when VUQ_TRY
    // propagates the error.
    VUQ_TRY(exchange::Result<void>(std::unexpected(exchange::ExchangeError::receiver_set())));
    return 1;
}

TEST(RuntimeError, TryConvertsTheLibraryError) {
    const auto result = fails_in_the_exchange_library();
    ASSERT_FALSE(result);
    EXPECT_EQ(*result.error().library_error<exchange::ExchangeError>(),
              exchange::ExchangeError::receiver_set());
}

}  // namespace
}  // namespace vuq::runtime
