/*
 * Copies the input piece by piece on a background thread while the owner may still lower the end
 * it runs towards. Before each piece the thread checks for a stop, a cancel and the current end.
 * An error is kept and rethrown by end_at() after the join; the destructor also joins but drops
 * it.
 */
#include "engine/rebuild/media_copy.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/platform/file_copy.h"

namespace video_repair::detail {

namespace {

// How often a caller waiting for the copy hears of it: progress and cancel
// stay as lively as during the scan.
constexpr std::chrono::milliseconds WAIT_STEP{100};

}  // namespace

// thread_ is the last member, so everything run() uses is built before the thread starts.
MediaCopy::MediaCopy(platform::InputFile& input, platform::StagedOutputFile& output, std::uint64_t end,
                     const std::atomic<bool>* cancel, std::function<void()> waiting)
    : input_(input),
      output_(output),
      cancel_(cancel),
      waiting_(std::move(waiting)),
      end_(end),
      thread_([this] { run(); }) {}

MediaCopy::~MediaCopy() { stop(); }

void MediaCopy::stop() noexcept {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void MediaCopy::run() noexcept {
    try {
        copy();
    } catch (...) {
        failure_ = std::current_exception();
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
}

void MediaCopy::copy() {
    std::uint64_t at = 0;
    while (!stopping_.load()) {
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw RepairCancelled();
        const std::uint64_t end = end_.load();
        if (at >= end) return;
        // Pieces end on multiples of COPY_PIECE: an end at 2.5 pieces gives 1, 1 and 0.5.
        const std::uint64_t piece = std::min(end - at, platform::COPY_PIECE - at % platform::COPY_PIECE);
        const std::uint64_t got = output_.copy_range_from(input_, at, piece);
        at += got;
        copied_.store(at);
        if (got != piece) return;  // the input ended: end_at() says so
    }
}

void MediaCopy::end_at(std::uint64_t end) {
    // A piece already under way may still pass the lowered end, hence set_length() below.
    end_.store(std::min(end, end_.load()));
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ended_.wait_for(lock, WAIT_STEP, [this] { return done_; })) {
            // Unlocked so that run() can set done_ meanwhile; if waiting_ throws, the thread stays
            // joinable for the destructor.
            lock.unlock();
            waiting_();
            lock.lock();
        }
    }
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (copied_.load() < end) platform::throw_input_changed(input_.path(), "it became shorter");
    output_.set_length(end);
}

}  // namespace video_repair::detail
