// The small random-access reader the engine works through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>

namespace video_repair {

// Positioned reads over one input: a real file, or bytes in memory for tests
// and fuzzing. A read returns fewer bytes than asked only where the input
// ends; failures are thrown.
class Reader {
public:
    virtual ~Reader() = default;
    virtual std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) = 0;
};

// A Reader over bytes that the caller keeps alive.
class MemoryReader final : public Reader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
        if (offset >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::size_t>(length, bytes_.size() - static_cast<std::size_t>(offset));
        if (n > 0) std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace video_repair
