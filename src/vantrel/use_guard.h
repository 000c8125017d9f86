// Safe use of one model from several threads: any number of predictions at
// once, or one fit, never both. The other kind is refused at once with an
// error (not queued), so a prediction never sees a half-built ensemble.
#pragma once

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
    // error). Throws std::runtime_error while a fit runs.
    class Reading {
    public:
        Reading(UseGuard& g, const char* what) : g_(g) {
            std::lock_guard<std::mutex> lock(g_.mutex_);
            if (g_.fitting_) throw std::runtime_error(std::string(what) + " called while this model is being fitted");
            ++g_.readers_;
        }
        ~Reading() {
            std::lock_guard<std::mutex> lock(g_.mutex_);
            --g_.readers_;
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        UseGuard& g_;
    };

    // Held by a fit. Throws std::runtime_error while another fit or a
    // prediction runs.
    class Writing {
    public:
        explicit Writing(UseGuard& g) : g_(g) {
            std::lock_guard<std::mutex> lock(g_.mutex_);
            if (g_.fitting_) throw std::runtime_error("fit called while this model is being fitted");
            if (g_.readers_ > 0) throw std::runtime_error("fit called while this model is being used by another thread");
            g_.fitting_ = true;
        }
        ~Writing() {
            std::lock_guard<std::mutex> lock(g_.mutex_);
            g_.fitting_ = false;
        }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

    private:
        UseGuard& g_;
    };

private:
    std::mutex mutex_;
    int readers_ = 0;
    bool fitting_ = false;
};

}  // namespace vantrel
