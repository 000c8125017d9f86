// Readers share a model, a writer has it alone, and the other kind is refused.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vantrel/use_guard.h"

namespace {

using vantrel::UseGuard;

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(UseGuard, ReadersShareAndWritersAreAlone) {
    UseGuard g;
    {
        UseGuard::Reading a(g, "predict");
        UseGuard::Reading b(g, "predict");
        EXPECT_EQ(refusal([&] { UseGuard::Writing w(g); }), "fit called while this model is being used by another thread");
    }
    {
        UseGuard::Writing w(g);
        EXPECT_EQ(refusal([&] { UseGuard::Reading r(g, "predict"); }), "predict called while this model is being fitted");
        EXPECT_EQ(refusal([&] { UseGuard::Writing again(g); }), "fit called while this model is being fitted");
        // A copy of the model is not in use.
        UseGuard copy = g;
        EXPECT_EQ(refusal([&] { UseGuard::Writing other(copy); }), "");
    }
    // Released guards admit both kinds again.
    EXPECT_EQ(refusal([&] { UseGuard::Writing w(g); }), "");
    EXPECT_EQ(refusal([&] { UseGuard::Reading r(g, "predict"); }), "");
}

}  // namespace
