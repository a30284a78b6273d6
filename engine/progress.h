// Progress reports and cancellation for one repair call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "engine/video_repair.h"

namespace video_repair::detail {

// Forwards progress to the caller's callback at most a few times a second,
// never backwards, and raises RepairCancelled once the caller's flag is set.
class Progress {
public:
    explicit Progress(const RepairControl& control = {}) : control_(control) {}

    void set_total(std::uint64_t total) { total_ = total; }
    std::uint64_t total() const { return total_; }

    // Work done in another thread alongside (a copy beside a scan): what it
    // counts is added to every update. Updates still come from one thread.
    void count_alongside(const std::atomic<std::uint64_t>* other) { alongside_ = other; }

    // Reports that `done` bytes of the total are behind us.
    void update(std::uint64_t done) {
        check_cancel();
        if (alongside_) done += alongside_->load(std::memory_order_relaxed);
        if (done <= done_) return;
        done_ = std::min(done, total_);
        if (!control_.progress) return;
        const auto now = std::chrono::steady_clock::now();
        if (reported_once_ && now - last_report_ < REPORT_INTERVAL) return;
        reported_once_ = true;
        last_report_ = now;
        reported_ = done_;
        control_.progress(done_, total_);
    }

    // The last report: everything is done. Made once, so a report of the
    // whole total that update() already sent is not repeated.
    void finish() {
        done_ = total_;
        if (!control_.progress || (reported_once_ && reported_ == total_)) return;
        reported_once_ = true;
        reported_ = total_;
        control_.progress(total_, total_);
    }

    void check_cancel() const {
        if (control_.cancel && control_.cancel->load(std::memory_order_relaxed)) throw RepairCancelled();
    }

private:
    static constexpr std::chrono::milliseconds REPORT_INTERVAL{200};

    RepairControl control_;
    const std::atomic<std::uint64_t>* alongside_ = nullptr;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;  // the last done value sent
    bool reported_once_ = false;
    std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace video_repair::detail
