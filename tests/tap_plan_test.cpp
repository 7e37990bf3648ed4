// The tap plan: the runs of units holding a non-zero weight, per channel and matrix row.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/bmp_file.h"
#include "image/kernels/tap_plan.h"

namespace {

// A matrix whose blue weights are given row by row as a string: '.' for 0, a digit otherwise;
// green is the same moved one column right (the last to the first), red all zero.
struct Matrix {
    std::vector<std::uint8_t> bytes;
    ConvolutionJob job;
};

Matrix matrix(const std::vector<std::string>& rows) {
    Matrix m;
    const std::uint64_t width = rows[0].size();
    const std::uint64_t row_bytes = bmp_row_bytes(width);
    m.bytes.assign(rows.size() * row_bytes, 0);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint8_t w =
                rows[y][x] == '.' ? 0 : static_cast<std::uint8_t>(rows[y][x] - '0');
            m.bytes[y * row_bytes + 3 * x] = w;
            m.bytes[y * row_bytes + 3 * ((x + 1) % width) + 1] = w;
        }
    }
    m.job.matrix = m.bytes.data();
    m.job.matrix_width = width;
    m.job.matrix_rows = rows.size();
    m.job.matrix_row_bytes = row_bytes;
    return m;
}

std::string runs_of(const Matrix& m, int channel, std::uint64_t unit, std::uint64_t band_rows = 1) {
    std::vector<TapRun> runs(tap_run_capacity(m.job, unit, band_rows));
    const std::size_t count = plan_tap_runs(m.job, channel, unit, runs.data(), band_rows);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += std::to_string(runs[i].row) + ":" + std::to_string(runs[i].first) + "+" +
                std::to_string(runs[i].count) + " ";
    }
    return text;
}

TEST(TapPlan, RunsCoverEveryNonZeroUnitAndNothingElse) {
    const Matrix m = matrix({
        "1........1",  // both ends
        "..........",  // a zero row is skipped
        "....11....",  // the middle, across a unit edge of 4
        "1111111111",  // dense
        ".........9",  // the partial last unit
    });
    EXPECT_EQ(runs_of(m, 0, 4), "0:0+1 0:2+1 2:1+1 3:0+3 4:2+1 ");
    EXPECT_EQ(runs_of(m, 0, 1), "0:0+1 0:9+1 2:4+2 3:0+10 4:9+1 ");
    EXPECT_EQ(runs_of(m, 0, 2), "0:0+1 0:4+1 2:2+1 3:0+5 4:4+1 ");
    // Green is shifted right by one, so its runs move with it; red has none.
    EXPECT_EQ(runs_of(m, 1, 4), "0:0+1 2:1+1 3:0+3 4:0+1 ");
    EXPECT_EQ(runs_of(m, 2, 4), "");
}

TEST(TapPlan, BandRowsKeepTheUnitsOfEveryMatrixRowTheyReach) {
    // Input row r of a band of 2 weighs through matrix rows r and r - 1.
    const Matrix m = matrix({
        "1.......",
        "........",
        "......1.",
    });
    EXPECT_EQ(runs_of(m, 0, 4, 2), "0:0+1 1:0+1 2:1+1 3:1+1 ");
    EXPECT_EQ(runs_of(m, 0, 1, 3), "0:0+1 1:0+1 2:0+1 2:6+1 3:6+1 4:6+1 ");
}

// The exact band form, as text: row:first+count[first output,last output].
std::string output_runs_of(const Matrix& m, int channel, std::uint64_t unit,
                           std::uint64_t band_rows, TapPlanTotals* totals = nullptr) {
    const std::size_t count = plan_output_tap_runs(m.job, channel, unit, band_rows, nullptr);
    std::vector<TapRun> runs(count);
    EXPECT_EQ(plan_output_tap_runs(m.job, channel, unit, band_rows, runs.data(), totals), count);
    std::string text;
    for (const TapRun& run : runs) {
        text += std::to_string(run.row) + ":" + std::to_string(run.first) + "+" +
                std::to_string(run.count) + "[" + std::to_string(run.first_output) + "," +
                std::to_string(run.last_output) + "] ";
    }
    return text;
}

TEST(TapPlan, OutputRunsHoldOnlyUnitsEachOfTheirOutputRowsUses) {
    // Input row r of a band of 3 weighs output row t through matrix row r - t.
    const Matrix m = matrix({
        "11111111",  // units 0 and 1
        "........",  // a zero row: between rows 0 and 2, output rows are not consecutive
        "1111....",  // unit 0 only
        "....1111",  // unit 1 only
    });
    // Row 2 reaches output rows 0 (matrix row 2), 1 (row 1, zero) and 2 (row 0): unit 0 for
    // rows 0 and 2 apart, unit 1 for row 2 alone. Row 3 reaches rows 0 .. 2 through matrix rows
    // 3, 2, 1: unit 0 for row 1, unit 1 for row 0.
    EXPECT_EQ(output_runs_of(m, 0, 4, 3),
              "0:0+2[0,0] 1:0+2[1,1] 2:0+1[0,0] 2:0+2[2,2] 3:0+1[1,1] 3:1+1[0,0] "
              "4:0+1[2,2] 4:1+1[1,1] 5:1+1[2,2] ");
    // A dense matrix gives each row one run for every output row it reaches.
    const Matrix dense = matrix({"111111", "111111", "111111"});
    EXPECT_EQ(output_runs_of(dense, 0, 2, 2), "0:0+3[0,0] 1:0+3[0,1] 2:0+3[0,1] 3:0+3[1,1] ");
    // Without a band, the plain plan with each run's output row 0.
    EXPECT_EQ(output_runs_of(m, 0, 4, 1), "0:0+2[0,0] 2:0+1[0,0] 3:1+1[0,0] ");
}

TEST(TapPlan, OutputRunsSplitAUnitWhereItsOutputRowsAreNotConsecutive) {
    // Matrix rows 0 and 2 hold unit 0, row 1 does not: input row 2 of a band of 3 uses unit 0
    // for output rows 0 and 2, which takes two runs; unit 1, used by all three, one run.
    const Matrix m = matrix({"1...1...", "....1...", "1...1..."});
    EXPECT_EQ(output_runs_of(m, 0, 4, 3),
              "0:0+2[0,0] 1:0+1[1,1] 1:1+1[0,1] 2:0+1[0,0] 2:0+1[2,2] 2:1+1[0,2] 3:0+1[1,1] "
              "3:1+1[1,2] 4:0+2[2,2] ");
    TapPlanTotals totals;
    output_runs_of(m, 0, 4, 3, &totals);
    EXPECT_EQ(totals.runs, 9u);
    EXPECT_EQ(totals.units, 11u);
    // Matrix rows 0 and 2 hold 2 units, row 1 one, each for 3 output rows.
    EXPECT_EQ(totals.unit_outputs, 15u);
}

TEST(TapPlan, CapacityHoldsTheWorstCase) {
    // Every other unit non-zero in every row: as many runs as the capacity.
    const Matrix m = matrix({"1.1.1", "1.1.1"});
    std::vector<TapRun> runs(tap_run_capacity(m.job, 1));
    EXPECT_EQ(plan_tap_runs(m.job, 0, 1, runs.data()), runs.size());
    // A band of rows adds input rows below the matrix.
    std::vector<TapRun> band_runs(tap_run_capacity(m.job, 1, 4));
    EXPECT_EQ(plan_tap_runs(m.job, 0, 1, band_runs.data(), 4), band_runs.size());
}

}  // namespace
