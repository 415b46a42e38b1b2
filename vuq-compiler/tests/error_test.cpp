/*
 * Checks how CompileError renders each of its three kinds, as user text and as quoted debug text.
 * It also checks that only the exchange kind carries an ExchangeError cause, and that a failed
 * exchange Result converts into a compiler Result.
 */
#include "vuq/compiler/error.hpp"

#include <gtest/gtest.h>

namespace vuq::compiler {
namespace {

using exchange::ExchangeError;

TEST(CompileError, DisplayAndDebugOfEachVariant) {
    const CompileError graph = CompileError::graph("GEMM tile index overflow");
    EXPECT_EQ(graph.display(), "invalid graph: GEMM tile index overflow");
    EXPECT_EQ(graph.debug(), "Graph(\"GEMM tile index overflow\")");

    const CompileError memory = CompileError::memory("say \"no\"");
    EXPECT_EQ(memory.display(), "SRAM allocation failed: say \"no\"");
    // The debug form wraps the message in quotes and escapes its inner quotes with backslashes,
    // while display leaves them as written.
    EXPECT_EQ(memory.debug(), "Memory(\"say \\\"no\\\"\")");

    const CompileError exchange = ExchangeError::tile(1500);
    EXPECT_EQ(exchange.display(), "exchange lowering failed: logical tile 1500 is out of range");
    EXPECT_EQ(exchange.debug(), "Exchange(Tile(1500))");
}

TEST(CompileError, OnlyExchangeHasACause) {
    EXPECT_EQ(CompileError(ExchangeError::count(0)).cause(), ExchangeError::count(0));
    EXPECT_EQ(CompileError(ExchangeError::count(0)).kind(), CompileError::Kind::Exchange);
    EXPECT_EQ(CompileError::graph("x").cause(), std::nullopt);
    EXPECT_EQ(CompileError::memory("x").cause(), std::nullopt);
}

TEST(CompileError, ExchangeFailurePassesThroughExpected) {
    const exchange::Result<u32> failed = std::unexpected(ExchangeError::receiver_set());
    // Assigning the exchange Result to a compiler Result wraps the ExchangeError as the Exchange
    // kind with the same cause.
    const Result<u32> passed = failed;
    ASSERT_FALSE(passed.has_value());
    EXPECT_EQ(passed.error(), CompileError(ExchangeError::receiver_set()));
}

}  // namespace
}  // namespace vuq::compiler
