// The resampled set: scores follow the training rows while attached and the
// ensemble once detached; codes are gathered or recomputed only when stale.
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/resampling/resampled_set.h"
#include "vantrel/vantrel.h"
#include "zolbin/learner/binner.h"

namespace {

using zolbin::BinMatrix;
using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;

struct Fixture {
    Matrix X_train = Matrix::Random(40, 3);
    zolbin::Binner binner;
    BinMatrix train_codes;
    vantrel::VantrelRegressor model{vantrel::VantrelConfig()};
    Vector train_scores = Vector::LinSpaced(40, 0.0, 3.9);

    Fixture() {
        (void)binner.fit(X_train, 8);
        train_codes = binner.transform(X_train);
        vantrel::VantrelConfig cfg;
        cfg.n_rounds = 3;
        cfg.d_geom_threshold = 10;
        model.config = cfg;
        model.fit_boosting(X_train, X_train.col(0) - X_train.col(1));
    }

    // Kept training rows `kept` followed by `n_syn` rows that are no training rows.
    vantrel::ResampledSet set_of(const std::vector<int>& kept, int n_syn) const {
        vantrel::ResampledSet set;
        const IntVector sources = Eigen::Map<const IntVector>(kept.data(), static_cast<Eigen::Index>(kept.size()));
        Matrix rows(static_cast<Eigen::Index>(kept.size()) + n_syn, 3);
        rows.topRows(sources.size()) = X_train(sources, Eigen::all);
        rows.bottomRows(n_syn) = Matrix::Constant(n_syn, 3, 0.25);
        set.replace(rows, sources, n_syn);
        return set;
    }
};

TEST(ResampledSet, RescoreTakesKeptRowsFromTrainingScoresAndTheRestFromTheEnsemble) {
    const Fixture f;
    struct Case {
        const char* name;
        std::vector<int> kept;
        int n_syn;
        bool detach;
    };
    const std::vector<Case> cases = {
        {"kept rows only", {5, 1, 30}, 0, false},
        {"kept and synthetic", {7, 2}, 3, false},
        {"detached", {7, 2}, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantrel::ResampledSet set = f.set_of(c.kept, c.n_syn);
        if (c.detach) set.detach();
        set.rescore(f.train_scores, f.model);
        ASSERT_EQ(set.scores.size(), set.X.rows());
        const Vector ensemble = f.model.predict_from_trees(set.X, -1);
        for (Eigen::Index i = 0; i < set.X.rows(); ++i) {
            const bool kept = !c.detach && i < static_cast<Eigen::Index>(c.kept.size());
            // Training scores here are not the ensemble's, so the source of each score shows.
            EXPECT_EQ(set.scores[i], kept ? f.train_scores[c.kept[static_cast<std::size_t>(i)]] : ensemble[i]) << i;
        }
        EXPECT_EQ(set.detached(), c.detach);
        EXPECT_EQ(set.n_kept(), c.detach ? 0 : static_cast<Eigen::Index>(c.kept.size()));
    }
}

TEST(ResampledSet, CodesAreThoseOfTheRowsAndRebuiltOnlyWhenStale) {
    const Fixture f;
    for (const int n_syn : {0, 4}) {
        SCOPED_TRACE(n_syn);
        vantrel::ResampledSet set = f.set_of({3, 9, 0}, n_syn);
        set.rebin(f.train_codes, f.binner);
        EXPECT_TRUE(set.codes == f.binner.transform(set.X));
        // Fresh codes are not recomputed: a marker survives a second rebin and a detach.
        set.codes(0, 0) = 255;
        set.detach();
        set.rebin(f.train_codes, f.binner);
        EXPECT_EQ(set.codes(0, 0), 255);
        set.replace(set.X, IntVector(), static_cast<int>(set.X.rows()));
        set.rebin(f.train_codes, f.binner);
        EXPECT_TRUE(set.codes == f.binner.transform(set.X));
    }
}

}  // namespace
