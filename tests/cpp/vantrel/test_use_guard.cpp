// Readers share a model, a writer has it alone: a writer waits for the readers
// in flight, refuses new ones meanwhile, and is never starved by them.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

struct Interrupt {};

TEST(UseGuard, ReadersShareAndWritersAreAlone) {
    UseGuard g;
    {
        UseGuard::Reading a(g, "predict");
        UseGuard::Reading b(g, "predict");
        // The readers are this thread's, so the writer would wait for ever:
        // it is interrupted while it waits, and new readers are refused until then.
        std::vector<std::string> meanwhile;
        const auto interrupted = [&] {
            meanwhile.push_back(refusal([&] { UseGuard::Reading r(g, "predict"); }));
            meanwhile.push_back(refusal([&] { UseGuard::Writing other(g); }));
            throw Interrupt{};
        };
        EXPECT_THROW(UseGuard::Writing w(g, "fit", interrupted), Interrupt);
        EXPECT_EQ(meanwhile, (std::vector<std::string>{"predict called while this model is being fitted",
                                                       "fit called while this model is being fitted"}));
        // The withdrawn writer admits readers again.
        EXPECT_EQ(refusal([&] { UseGuard::Reading r(g, "predict"); }), "");
    }
    {
        UseGuard::Writing w(g);
        EXPECT_EQ(refusal([&] { UseGuard::Reading r(g, "predict"); }), "predict called while this model is being fitted");
        EXPECT_EQ(refusal([&] { UseGuard::Writing again(g); }), "fit called while this model is being fitted");
        EXPECT_EQ(refusal([&] { UseGuard::Writing again(g, "__setstate__"); }),
                  "__setstate__ called while this model is being fitted");
        // A copy of the model is not in use.
        UseGuard copy = g;
        EXPECT_EQ(refusal([&] { UseGuard::Writing other(copy); }), "");
    }
    // Released guards admit both kinds again.
    EXPECT_EQ(refusal([&] { UseGuard::Writing w(g); }), "");
    EXPECT_EQ(refusal([&] { UseGuard::Reading r(g, "predict"); }), "");
}

// Sixteen threads read without pause, their reads overlapping all the time: a
// writer gets in while they go on (before, it was refused as long as one read
// ran), no read runs while it writes, and reads resume after it. The readers
// give up after a few seconds so that a starved writer fails the test
// instead of hanging it.
TEST(UseGuard, AWriterIsNotStarvedByReadersWithoutPause) {
    UseGuard g;
    constexpr int kReaders = 16;
    std::atomic<bool> stop{false};
    std::atomic<bool> gave_up{false};
    std::atomic<bool> writing{false};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};   // reads that saw the writer at work
    std::atomic<int> refused{0};
    std::atomic<int> reads_after{0};
    std::atomic<bool> written{false};
    std::vector<std::atomic<int>> reads(kReaders);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                if (std::chrono::steady_clock::now() > give_up) {
                    gave_up.store(true);
                    return;
                }
                try {
                    UseGuard::Reading r(g, "predict");
                    inside.fetch_add(1);
                    if (writing.load()) overlaps.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    inside.fetch_sub(1);
                    reads[static_cast<std::size_t>(t)].fetch_add(1);
                    if (written.load()) reads_after.fetch_add(1);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "predict called while this model is being fitted");
                    refused.fetch_add(1);
                }
            }
        });
    }
    const auto all_reading = [&] {
        for (const auto& r : reads) {
            if (r.load() == 0) return false;
        }
        return true;
    };
    while (!all_reading() && !gave_up.load()) std::this_thread::yield();
    try {
        UseGuard::Writing w(g);
        writing.store(true);
        EXPECT_EQ(inside.load(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writing.store(false);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "the writer was refused: " << e.what();
    }
    written.store(true);
    while (reads_after.load() < kReaders && !gave_up.load()) std::this_thread::yield();
    stop.store(true);
    for (std::thread& r : readers) r.join();
    EXPECT_FALSE(gave_up.load()) << "the writer or the reads after it did not get in";
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(refused.load(), 0);  // reads asked for while the writer waited or wrote
}

}  // namespace
