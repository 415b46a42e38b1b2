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

TEST(RuntimeError, LibraryErrorsPassThroughUnchanged) {
    const auto exchange_error = exchange::ExchangeError::tile(1500);
    const RuntimeError from_exchange = exchange_error;
    EXPECT_EQ(from_exchange.display(), exchange_error.display());
    ASSERT_NE(from_exchange.library_error<exchange::ExchangeError>(), nullptr);
    EXPECT_EQ(*from_exchange.library_error<exchange::ExchangeError>(), exchange_error);
    EXPECT_EQ(from_exchange.text(), nullptr);

    const auto compile_error = compiler::CompileError::graph("bad");
    EXPECT_EQ(RuntimeError(compile_error).display(), compile_error.display());
    const auto package_error = package::PackageError::invalid("empty package");
    EXPECT_EQ(RuntimeError(package_error).display(), package_error.display());
    EXPECT_EQ(*RuntimeError(package_error).library_error<package::PackageError>(), package_error);
    const auto elf_error = elf::ElfError::link("duplicate symbol f");
    EXPECT_EQ(RuntimeError(elf_error).display(), elf_error.display());
    EXPECT_EQ(*RuntimeError(elf_error).library_error<elf::ElfError>(), elf_error);
}

Result<int> fails_in_the_exchange_library() {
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
