#include "engine/rebuild/aac_chunk_split.h"

#include <algorithm>

namespace video_repair::detail {

namespace {

// More threads than this gain little: the audio is a small part of the
// data, and each thread keeps a decoder and a chunk's bytes.
constexpr unsigned MAX_SPLIT_THREADS = 8;

}  // namespace

unsigned default_split_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_SPLIT_THREADS);
}

AacChunkPool::AacChunkPool(Reader& input, ByteSpan config, unsigned threads)
    : input_(input), config_(config.begin(), config.end()) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        auto frames = AacFrames::open(config);
        if (!frames) break;
        workers_.push_back(std::make_unique<Worker>(Worker{std::move(frames), {}}));
    }
    if (workers_.size() < std::max(threads, 1u)) {
        workers_.clear();
        return;
    }
    for (std::size_t i = 1; i < workers_.size(); ++i) threads_.emplace_back([this, w = workers_[i].get()] { serve(*w); });
}

AacChunkPool::~AacChunkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abandoned_.store(true);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void AacChunkPool::take_chunks(Worker& worker) {
    const std::vector<GuessedChunk>& chunks = chunks_;
    for (std::size_t i = next_.fetch_add(1); i < chunks.size(); i = next_.fetch_add(1)) {
        if (abandoned_.load(std::memory_order_relaxed)) return;
        // The scan keeps nothing behind a wrong guess: no need to split it.
        if (i > first_wrong_.load(std::memory_order_relaxed)) continue;
        GuessedChunkSplit& out = results_[i];
        const GuessedChunk chunk = chunks[i];
        try {
            const auto length = static_cast<std::size_t>(chunk.to - chunk.from);
            worker.buffer.resize(length);
            const std::size_t got = input_.read_at(chunk.from, worker.buffer.data(), length);
            out.lengths = worker.frames->split(ByteSpan(worker.buffer.data(), got), false, SIZE_MAX,
                                               [&](std::size_t end) { return end == got; });
            out.end = chunk.from;
            for (std::uint32_t len : out.lengths) out.end += len;
            if (out.end != chunk.to) {
                note_wrong_guess(i);
                // What the decoder took for AAC was not: damage can leave it
                // set up for channels the stream never had, and holding
                // their memory. A fresh one starts the next chunk.
                if (auto fresh = AacFrames::open(config_)) worker.frames = std::move(fresh);
            }
        } catch (...) {
            out.error = std::current_exception();
        }
    }
}

void AacChunkPool::note_wrong_guess(std::size_t index) {
    std::size_t seen = first_wrong_.load(std::memory_order_relaxed);
    while (index < seen && !first_wrong_.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
    }
}

void AacChunkPool::serve(Worker& worker) {
    std::uint64_t seen = 0;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) return;
            seen = round_;
        }
        take_chunks(worker);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        done_.notify_one();
    }
}

void AacChunkPool::start(std::vector<GuessedChunk> chunks) {
    {
        std::lock_guard lock(mutex_);
        chunks_ = std::move(chunks);
        results_.assign(chunks_.size(), {});
        next_.store(0);
        first_wrong_.store(SIZE_MAX);
        busy_ = static_cast<unsigned>(threads_.size());
        ++round_;
    }
    wake_.notify_all();
}

std::vector<GuessedChunkSplit> AacChunkPool::finish() {
    take_chunks(*workers_[0]);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    chunks_.clear();
    return std::move(results_);
}

}  // namespace video_repair::detail
