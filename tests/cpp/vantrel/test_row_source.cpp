// Row sources: the in-memory table, exact target scaling, the cursor reading
// through a source that is not in memory, and fits from a source against fits
// from the whole matrix.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/block_cursor.h"
#include "vantrel/row_source.h"
#include "vantrel/stored_format/serialization.h"
#include "vantrel/vantrel.h"
#include "zolbin/learner/binner.h"

namespace {

using vantrel::VantrelConfig;
using vantrel::testing::expect_throw_message;
using vantrel::testing::same_bits;
using zolbin::Matrix;
using zolbin::Vector;

// A source that is not in memory as far as its readers know: it answers from
// a matrix but records every request, as a remote reader would see them.
class RecordingRows final : public vantrel::RowSource {
public:
    RecordingRows(const Matrix& X, const Vector& y) : rows_(X, y) {}
    [[nodiscard]] Eigen::Index rows() const override { return rows_.rows(); }
    [[nodiscard]] Eigen::Index cols() const override { return rows_.cols(); }
    // Each call is noted first and then answered by rows_, so the entries of requests are the
    // reads in the order they came. in_memory() is not overridden here, which leaves gather as the
    // way for a reader to get at the rows. The append takes no lock, so two threads must not
    // gather from one RecordingRows at once.
    void gather(const int* indices, Eigen::Index k, Matrix& X, Vector& y) const override {
        // The indices are copied, because the pointer belongs to the caller and may be reused for
        // the next block.
        requests.emplace_back(indices, indices + k);
        rows_.gather(indices, k, X, y);
    }
    // Mutable because gather is const and readers hold the source as a const object.
    mutable std::vector<std::vector<int>> requests;

private:
    vantrel::MatrixRows rows_;
};

// Row i holds (i, 100 + i) with target -i, so every gathered row names its source.
void numbered_rows(int n, Matrix& X, Vector& y) {
    X.resize(n, 2);
    y.resize(n);
    for (int i = 0; i < n; ++i) {
        // Row 7 becomes (7, 107) with target -7, so a row paired with the wrong target or a
        // swapped column shows up in the values.
        X(i, 0) = i;
        X(i, 1) = 100 + i;
        y[i] = -i;
    }
}

TEST(RowSource, GatherReturnsTheAskedRowsInTheAskedOrder) {
    Matrix X;
    Vector y;
    numbered_rows(9, X, y);
    const vantrel::MatrixRows rows(X, y);
    EXPECT_EQ(rows.rows(), 9);
    EXPECT_EQ(rows.cols(), 2);
    // A MatrixRows is its own in-memory table, so the very same object must come back, not a copy.
    EXPECT_EQ(rows.in_memory(), &rows);
    // Row 7 is asked for twice and the order is not ascending, so a gather that sorted or merged
    // its indices would fail.
    const std::vector<int> asked = {7, 0, 7, 3};
    // The outputs start with the wrong shape, 1 x 1 and empty, so gather has to size them itself.
    Matrix Xb(1, 1);
    Vector yb;
    rows.gather(asked.data(), 4, Xb, yb);
    // Fatal checks, since the loop below would index past a smaller Xb.
    ASSERT_EQ(Xb.rows(), 4);
    ASSERT_EQ(Xb.cols(), 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Xb(i, 0), asked[static_cast<std::size_t>(i)]);
        EXPECT_EQ(Xb(i, 1), 100 + asked[static_cast<std::size_t>(i)]);
        EXPECT_EQ(yb[i], -asked[static_cast<std::size_t>(i)]);
    }
}

TEST(RowSource, ScaledTargetsMatchDividingTheWholeVector) {
    // Subnormal and huge targets: the division by a power of two must be the
    // one fit_boosting applies to the whole vector, bit for bit.
    Matrix X = Matrix::Zero(4, 1);
    // With the divisor 2^40, -2^-1070 becomes -2^-1110, which is below the smallest subnormal
    // 2^-1074 and rounds to -0, while -3.0e-310 loses low bits. With 2^-60, the first target grows
    // to 2^360 and stays finite.
    const Vector y = vantrel::testing::vec({0x1p300, -3.0e-310, 7.0, -0x1p-1070});
    const vantrel::MatrixRows rows(X, y);
    for (const double divisor : {1.0, 0x1p40, 0x1p-60}) {
        SCOPED_TRACE(divisor);
        const vantrel::ScaledTargets scaled(rows, divisor);
        // The wrapped rows are in memory but their targets are not scaled, so a reader handed that
        // table would skip the division. The null pointer forces it through gather.
        EXPECT_EQ(scaled.in_memory(), nullptr);
        const std::vector<int> asked = {3, 1, 0, 2};
        Matrix Xb;
        Vector yb;
        scaled.gather(asked.data(), 4, Xb, yb);
        const Vector whole = y / divisor;
        // The bits are compared because == would take -0 for 0 and hide a lost sign.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(yb[i], whole[asked[static_cast<std::size_t>(i)]]));
    }
}

TEST(RowSource, CursorReadsEveryRowOnceWhenTheSourceIsNotInMemory) {
    Matrix X;
    Vector y;
    numbered_rows(12, X, y);
    const RecordingRows source(X, y);
    // A block size of -1 plans one block of all 12 rows. The constructor does the reading: no
    // advance() follows, yet one request is expected, in plain row order and without a
    // permutation.
    const vantrel::BlockCursor cursor(source, vantrel::plan_blocks(12, -1, false), 3);
    ASSERT_EQ(source.requests.size(), 1U);
    EXPECT_EQ(source.requests[0], vantrel::testing::iota_rows(12));
    EXPECT_TRUE(cursor.X() == X);
    EXPECT_TRUE(cursor.y() == y);
}

TEST(RowSource, CursorAsksForOneBlockAtATime) {
    Matrix X;
    Vector y;
    numbered_rows(23, X, y);
    const RecordingRows source(X, y);
    // 4 blocks of 5 use 20 of the 23 rows, so 3 rows of the permutation are not read in this pass.
    const vantrel::BlockPlan plan = vantrel::plan_blocks(23, 5, false);  // 4 blocks of 5 per pass
    vantrel::BlockCursor cursor(source, plan, 11);
    std::vector<int> perm;
    // Drawn apart from the cursor but with the same row count and seed, 11, so it must give the
    // order the cursor uses.
    vantrel::draw_block_permutation(perm, 23, 11);
    for (int block = 0; block < plan.n_blocks; ++block) {
        // The constructor has already read block 0, so only later blocks need an advance.
        if (block > 0) cursor.advance();
        // Exactly one more request per block: a cursor that read ahead or read a block twice would
        // fail here.
        ASSERT_EQ(source.requests.size(), static_cast<std::size_t>(block + 1));
        // Block 2, for example, is perm[10] to perm[14].
        const std::vector<int> expected(perm.begin() + 5 * block, perm.begin() + 5 * block + 5);
        EXPECT_EQ(source.requests.back(), expected);
    }
    EXPECT_TRUE(cursor.plan().active);
}

// Fits from a recording source with the binner learned from all of X, against
// fit_boosting(X, y): the stored models must be byte for byte the same.
struct FitCase {
    // Used as the suffix of the test's name, so it must be unique and hold only characters that a
    // test name allows.
    std::string name;
    bool classifier;
    bool direct;
    // Rows per block, or -1 for all rows in one block.
    int sample_block_n;
    bool leave_last_block_out;
};

class FitFromSource : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitFromSource, GivesTheModelOfTheInMemoryFit) {
    const FitCase& c = GetParam();
    const int n = 400;
    Matrix X = vantrel::testing::pcg_uniform_sym_matrix(n, 5, 17);
    X.col(3) = (X.col(3).array() > 0.0).cast<double>();  // a binary column
    Vector y = (3.0 * X.col(0)).array().sin() + X.col(1).array().square() - 0.5 * X.col(2).array();
    // Turns the smooth target into the labels 0 and 1, which the summary below lists.
    if (c.classifier) y = (y.array() > 0.2).cast<double>();
    VantrelConfig cfg = c.direct ? vantrel::testing::direct_config(30) : VantrelConfig{};
    if (!c.direct) {
        cfg.n_rounds = 30;
        cfg.refit_interval = 10;
    }
    cfg.sample_block_n = c.sample_block_n;
    cfg.leave_last_block_out = c.leave_last_block_out;
    cfg.n_jobs = 1;

    const auto expected = vantrel::testing::make_model(c.classifier, cfg);
    expected->fit_boosting(X, y);

    // A source hands out rows block by block, so the edges are passed in ready-made. They are
    // learned here from all of X with the same n_bins, as equal models need equal edges.
    zolbin::Binner binner;
    (void)binner.fit(X, cfg.n_bins);
    const RecordingRows source(X, y);
    const auto model = vantrel::testing::make_model(c.classifier, cfg);
    // What the fit must know about all targets before reading any: the distinct labels for a
    // classifier, the largest |y| for a regressor.
    const Vector summary = c.classifier ? vantrel::testing::vec({0.0, 1.0}) : Vector::Constant(1, y.cwiseAbs().maxCoeff());
    model->fit_boosting_from(source, binner, summary);

    EXPECT_EQ(vantrel::serialize_model(*model), vantrel::serialize_model(*expected));
    EXPECT_TRUE(same_bits(model->predict_raw(X), expected->predict_raw(X)));
    std::size_t largest = 0;
    for (const auto& request : source.requests) largest = std::max(largest, request.size());
    // The largest single read is one block, 90 or 120 rows, and reaches all 400 only when sampling
    // is off. A fit that pulled in the whole table on the side would fail here.
    EXPECT_EQ(largest, static_cast<std::size_t>(c.sample_block_n > 0 ? c.sample_block_n : n));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FitFromSource,
    ::testing::Values(FitCase{"DirectWhole", false, true, -1, false}, FitCase{"DirectBlocks", false, true, 90, false},
                      FitCase{"DirectBlocksLeaveLastOut", true, true, 90, true},
                      FitCase{"ResampledBlocks", false, false, 120, false},
                      FitCase{"ResampledBlocksLeaveLastOut", true, false, 120, true},
                      FitCase{"ResampledWhole", true, false, -1, false}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

TEST(FitFromSourceChecks, HugeTargetsAreScaledAsInTheInMemoryFit) {
    // The summary's largest |y| selects the same power-of-two scale.
    const Matrix X = vantrel::testing::pcg_uniform_sym_matrix(200, 3, 5);
    // Multiplying by a power of two is exact here, so y differs from column 0 in its exponents
    // only.
    const Vector y = X.col(0) * 0x1p400;
    VantrelConfig cfg = vantrel::testing::direct_config(20);
    cfg.sample_block_n = 50;
    vantrel::VantrelRegressor expected(cfg);
    expected.fit_boosting(X, y);
    zolbin::Binner binner;
    (void)binner.fit(X, cfg.n_bins);
    vantrel::VantrelRegressor model(cfg);
    // The temporary source ends with this statement, so the model serialized below has outlived
    // it.
    model.fit_boosting_from(RecordingRows(X, y), binner, Vector::Constant(1, y.cwiseAbs().maxCoeff()));
    EXPECT_EQ(vantrel::serialize_model(model), vantrel::serialize_model(expected));
}

TEST(FitFromSourceChecks, EdgesThatCannotCodeTheSourceAreRefusedAndTheModelKept) {
    const Matrix X = vantrel::testing::pcg_uniform_sym_matrix(60, 2, 9);
    const Vector y = X.col(0);
    const VantrelConfig cfg = vantrel::testing::direct_config(5);
    zolbin::Binner good;
    (void)good.fit(X, cfg.n_bins);
    vantrel::VantrelRegressor model(cfg);
    // Fitted first, so that there is a model for the refused fits to leave untouched.
    model.fit_boosting(X, y);
    const std::string before = vantrel::serialize_model(model);

    struct Case {
        std::string what;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*spoil)(zolbin::Binner&);
        std::string message;
    };
    // Each entry breaks one property of good edges and leaves the rest alone. The NaN case matters
    // because every ordered comparison with NaN is false, so a check that only looks for a
    // descending pair would let it through.
    const std::vector<Case> cases = {
        {"unfitted", [](zolbin::Binner& b) { b.fitted = false; }, "the bin edges are not fitted"},
        {"other bin count", [](zolbin::Binner& b) { b.n_bins = 32; },
         "the bin edges were learned for n_bins = 32 but n_bins is 64"},
        {"one column short", [](zolbin::Binner& b) { b.edges.pop_back(); }, "the bin edges cover 1 columns but X has 2"},
        {"descending", [](zolbin::Binner& b) { std::swap(b.edges[1][0], b.edges[1][1]); },
         "the bin edges of column 1 are not valid"},
        {"one edge", [](zolbin::Binner& b) { b.edges[0].conservativeResize(1); }, "the bin edges of column 0 are not valid"},
        {"NaN edge", [](zolbin::Binner& b) { b.edges[0][2] = vantrel::testing::kNaN; },
         "the bin edges of column 0 are not valid"},
        {"binary with three edges", [](zolbin::Binner& b) { b.is_binary[1] = true; },
         "the bin edges of column 1 are not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case, so that faults do not add up and each message belongs to its own
        // fault.
        zolbin::Binner spoiled = good;
        c.spoil(spoiled);
        expect_throw_message<std::invalid_argument>(
            [&] { model.fit_boosting_from(RecordingRows(X, y), spoiled, Vector::Constant(1, 1.0)); }, c.message);
        EXPECT_EQ(vantrel::serialize_model(model), before);
    }
    // Targets the loss cannot learn, named by the summary.
    vantrel::VantrelClassifier classifier(cfg);
    // y is still the continuous column 0, so a message that names 2 and misses 1 can only come
    // from the summary.
    expect_throw_message<std::invalid_argument>(
        [&] { classifier.fit_boosting_from(RecordingRows(X, y), good, vantrel::testing::vec({0.0, 2.0})); },
        "y must hold the labels 0 and 1, or the class codes 0 .. K-1 (float-encoded); found 2 but not 1");
    EXPECT_FALSE(classifier.is_fitted());
    // Three classes are learned from in-memory rows only.
    expect_throw_message<std::invalid_argument>(
        [&] { classifier.fit_boosting_from(RecordingRows(X, y), good, vantrel::testing::vec({0.0, 1.0, 2.0})); },
        "training from a row source supports two classes at most");
    EXPECT_FALSE(classifier.is_fitted());
}

}  // namespace
