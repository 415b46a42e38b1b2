/*
 * Tests the GEMM row-block choice. The cases cover the candidate list for given rows, inner block,
 * columns, block, tile count and data type, and the single block chosen from it. A last check
 * confirms that the blocks chosen for square 1024 and 2048 problems are accepted by
 * plan_blocked_gemm. Cases are tables, and the inputs are streamed on failure to name the failing
 * case.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vuq/compiler/gemm.hpp"

namespace vuq::compiler {
namespace {

TEST(RowBlockChoice, Candidates) {
    std::vector<u16> program_candidates;
    // For 2048 rows the expected list is every value from 13 to 50 followed by a sparse tail up to
    // 64; the test pins the exact list.
    for (u16 t = 13; t <= 50; ++t)
        program_candidates.push_back(t);
    for (u16 t : {52, 53, 54, 56, 57, 59, 61, 63, 64})
        program_candidates.push_back(t);
    struct Case {
        u16 rows, inner_block, columns, block, tiles;
        GemmDataType type;
        std::vector<u16> candidates;
    };
    // Each listed value equals the rows divided by some whole number and rounded up: 100/3 gives
    // 34, 100/7 gives 15, and 2048/33 gives 63. With 20 rows only 20 itself is offered.
    const Case cases[] = {
        {2048, 64, 2048, 64, 1472, GemmDataType::f32(), program_candidates},
        {100, 16, 128, 64, 4, GemmDataType::f16(), {13, 15, 17, 20, 25, 34, 50, 100}},
        {20, 64, 2048, 64, 1472, GemmDataType::f32(), {20}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gemm_row_block_candidates_for(c.rows, c.inner_block, c.columns, c.block, c.tiles,
                                                c.type),
                  c.candidates)
            << c.rows;
    }
}

TEST(RowBlockChoice, Answers) {
    struct Case {
        u16 rows, inner_block, columns, block, tiles;
        GemmDataType type;
        std::optional<u16> answer;
    };
    // The tie comment below refers to the 100-row candidates. The cases that yield nullopt are a
    // zero in any input, 11 rows, inner blocks of 344 or 352, and 2000 columns.
    const Case cases[] = {
        {2048, 64, 2048, 64, 1472, GemmDataType::f32(), 45},
        {1024, 64, 1024, 64, 1472, GemmDataType::f32(), 13},
        {4096, 64, 4096, 64, 1472, GemmDataType::f32(), 60},
        // 25 and 50 tie on the first key component; 50 needs one wave, not two.
        {100, 16, 128, 64, 4, GemmDataType::f16(), 50},
        {20, 64, 2048, 64, 1472, GemmDataType::f32(), 20},
        {11, 64, 2048, 64, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 352, 2048, 64, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 344, 2048, 64, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 64, 2000, 64, 1472, GemmDataType::f32(), std::nullopt},
        {0, 64, 2048, 64, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 0, 2048, 64, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 64, 0, 64, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 64, 2048, 0, 1472, GemmDataType::f32(), std::nullopt},
        {2048, 64, 2048, 64, 0, GemmDataType::f32(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            choose_gemm_row_block_for(c.rows, c.inner_block, c.columns, c.block, c.tiles, c.type),
            c.answer)
            << c.rows << " " << c.inner_block << " " << c.columns << " " << c.block << " "
            << c.tiles;
    }
    // The overload without a data type gives the same 45 as the f32 row for these inputs.
    EXPECT_EQ(choose_gemm_row_block(2048, 64, 2048, 64, 1472), 45);
}

TEST(RowBlockChoice, ChosenBlockPlans) {
    for (u16 dimension : {1024, 2048}) {
        const auto row_block = choose_gemm_row_block(dimension, 64, dimension, 64, 1472);
        ASSERT_TRUE(row_block.has_value());
        // The chosen value is used as the row block of a full plan with the same dimensions,
        // blocks and tile count, so a choice that planning rejects fails here.
        const auto planned = plan_blocked_gemm({dimension, dimension, dimension, 64, 64, *row_block,
                                                1472, 0xA0000, 0xE8000, GemmDataType::f32()});
        EXPECT_TRUE(planned.has_value()) << dimension;
    }
}

}  // namespace
}  // namespace vuq::compiler
