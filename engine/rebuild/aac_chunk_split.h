// Splitting many AAC chunks into frames at once, on several threads, once
// the scan has guessed where each chunk ends: where the next picture begins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/reader.h"
#include "engine/rebuild/aac_frames.h"
#include "engine/rebuild/box_bytes.h"

namespace video_repair::detail {

// A chunk whose end the scan has guessed: the next video frame begins at `to`.
struct GuessedChunk {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

struct GuessedChunkSplit {
    std::vector<std::uint32_t> lengths;  // the frames, in order
    std::uint64_t end = 0;               // where the last one ends: the guessed end when the guess was right
    std::exception_ptr error;            // a read that failed
};

// Splits guessed chunks of one AAC track on several threads: each chunk's
// bytes, up to its guessed end, go to a decoder as one packet. A guess that
// holds gives the frames the scan finds one by one (the frames tile the
// chunk, and the last one uses exactly the bytes up to the next picture).
// A decoder per thread, started afresh for every chunk (and made anew after
// a wrong guess), so the result does not depend on how the chunks are
// shared out. Chunks behind the first wrong guess are left unsplit.
class AacChunkPool {
public:
    // `threads` counts the calling thread, which takes part in finish().
    AacChunkPool(Reader& input, ByteSpan config, unsigned threads);
    ~AacChunkPool();
    AacChunkPool(const AacChunkPool&) = delete;
    AacChunkPool& operator=(const AacChunkPool&) = delete;

    // None when a decoder for `config` cannot be opened.
    bool usable() const { return !workers_.empty(); }

    // Starts splitting `chunks` on the pool's threads and returns at once;
    // finish() takes part in it on the calling thread and returns the result.
    // One round at a time: start, then finish.
    void start(std::vector<GuessedChunk> chunks);
    std::vector<GuessedChunkSplit> finish();

private:
    struct Worker {
        std::unique_ptr<AacFrames> frames;
        std::vector<std::uint8_t> buffer;
    };

    void take_chunks(Worker& worker);
    void note_wrong_guess(std::size_t index);
    void serve(Worker& worker);

    Reader& input_;
    std::vector<std::uint8_t> config_;
    std::vector<std::unique_ptr<Worker>> workers_;  // [0] is the calling thread's
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::uint64_t round_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::atomic<bool> abandoned_{false};  // the scan ended (an error, a cancel) with a round unfinished
    std::vector<GuessedChunk> chunks_;
    std::vector<GuessedChunkSplit> results_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_wrong_{SIZE_MAX};  // the first chunk whose guess was wrong
};

// The threads worth splitting audio on here: the processors, within reason.
unsigned default_split_threads();

}  // namespace video_repair::detail
