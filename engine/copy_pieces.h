// The pieces a copy is made of beside the input's own bytes: bytes written
// over the input's at the same offset, and bytes streamed behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace video_repair::detail {

// Bytes that the copy writes over the input's bytes at the same offset.
struct Overlay {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const Overlay&, const Overlay&) = default;
};

// Where streamed bytes go, in order.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

// Bytes the copy holds behind the input's part, streamed by a writer rather
// than held in memory: a rebuilt index. A repair has none.
struct CopyTail {
    std::function<void(ByteSink&)> write;  // empty: no tail

    explicit operator bool() const { return static_cast<bool>(write); }
};

}  // namespace video_repair::detail
