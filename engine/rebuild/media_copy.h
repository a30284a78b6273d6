// The copy of a recording's media data, made in a second thread while the
// scan reads the same bytes: the rebuild then reads the file once, not once
// to scan and again to copy.
//
// Where the samples end is known only when the scan ends, so the copy runs
// towards the furthest the scan may keep (the media data's end), and is
// stopped and shortened to the samples' end afterwards. The staged file it
// writes has no name until its commit, so nobody sees the longer copy. It is
// the rebuild's way of filling the copy's part from the input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/platform/file_io.h"
#include "engine/staged_copy.h"

namespace video_repair::detail {

class MediaCopy final : public InputFill {
public:
    // Starts copying [0, end) of `input` to the same offsets of `output`;
    // `cancel` (may be null) stops it as it stops the repair. `waiting` is
    // called a few times a second while end_at() waits for the copy (it may
    // throw to stop the copy).
    MediaCopy(platform::InputFile& input, platform::StagedOutputFile& output, std::uint64_t end,
              const std::atomic<bool>* cancel, std::function<void()> waiting);
    // Stops the copy, if it still runs, and waits for it.
    ~MediaCopy();
    MediaCopy(const MediaCopy&) = delete;
    MediaCopy& operator=(const MediaCopy&) = delete;

    // The bytes copied so far, from the start of the file.
    const std::atomic<std::uint64_t>& copied() const { return copied_; }

    // Lets the copy end at `end` (no later than the end it was started
    // with), waits for it and shortens the staged file to it. Rethrows what
    // ended the copy early (a cancel, an error of either file); throws the
    // "changed during the repair" error when the input ended before `end`.
    void end_at(std::uint64_t end) override;
    // Every range up to the end is in the staged file by then.
    void fill(std::uint64_t, std::uint64_t) override {}

private:
    void run() noexcept;
    void copy();
    void stop() noexcept;

    platform::InputFile& input_;
    platform::StagedOutputFile& output_;
    const std::atomic<bool>* cancel_;
    std::function<void()> waiting_;
    std::atomic<std::uint64_t> end_;
    std::atomic<std::uint64_t> copied_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;             // guarded by mutex_
    std::exception_ptr failure_;    // set before done_, read after it
    std::thread thread_;
};

}  // namespace video_repair::detail
