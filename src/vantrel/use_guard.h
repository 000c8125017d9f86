// Safe use of one model from several threads: any number of readers at once
// (predictions, diagnostics, pickling), or one writer (a fit, a state
// replaced), never both. A writer waits for the readers in flight and is
// never starved: from the moment it asks, new readers are refused with the
// error they get during a fit, so a reader never sees a half-built ensemble.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vantrel {

class UseGuard {
public:
    UseGuard() = default;
    // A copy of a model is a new object with no users.
    UseGuard(const UseGuard&) {}
    UseGuard& operator=(const UseGuard&) { return *this; }

    // Held by anything that reads the fitted state (`what` names it in the
    // error). Throws std::runtime_error while a writer runs or waits.
    class Reading {
    public:
        Reading(UseGuard& g, const char* what) : g_(g) {
            std::lock_guard<std::mutex> lock(g_.mutex_);
            if (g_.writing_) throw std::runtime_error(std::string(what) + " called while this model is being fitted");
            ++g_.readers_;
        }
        ~Reading() {
            bool last = false;
            {
                std::lock_guard<std::mutex> lock(g_.mutex_);
                last = --g_.readers_ == 0;
            }
            if (last) g_.readers_gone_.notify_all();
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        UseGuard& g_;
    };

    // Held by a fit or anything else that replaces the fitted state (`what`
    // names it in the error). Throws std::runtime_error at once while another
    // writer runs or waits; otherwise waits until the readers in flight have
    // finished, calling `while_waiting` every kWaitCheck meanwhile. An
    // exception from `while_waiting` (an interrupt) withdraws the request and
    // leaves the constructor, and readers are admitted again.
    class Writing {
    public:
        explicit Writing(UseGuard& g, const char* what = "fit", const std::function<void()>& while_waiting = {})
            : g_(g) {
            std::unique_lock<std::mutex> lock(g_.mutex_);
            if (g_.writing_) throw std::runtime_error(std::string(what) + " called while this model is being fitted");
            g_.writing_ = true;
            while (!g_.readers_gone_.wait_for(lock, kWaitCheck, [this] { return g_.readers_ == 0; })) {
                if (!while_waiting) continue;
                lock.unlock();
                try {
                    while_waiting();
                } catch (...) {
                    lock.lock();
                    g_.writing_ = false;
                    throw;
                }
                lock.lock();
            }
        }
        ~Writing() {
            std::lock_guard<std::mutex> lock(g_.mutex_);
            g_.writing_ = false;
        }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

    private:
        UseGuard& g_;
    };

    // How often a waiting writer calls its `while_waiting`.
    static constexpr std::chrono::milliseconds kWaitCheck{20};

private:
    std::mutex mutex_;
    std::condition_variable readers_gone_;
    int readers_ = 0;
    bool writing_ = false;  // a writer runs or waits for the readers in flight
};

}  // namespace vantrel
