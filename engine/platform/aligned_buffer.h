// A heap buffer that begins on a page boundary.
//
// The kernel copies a read several times faster into a page-aligned buffer
// than into one with only malloc's 16-byte alignment (measured on x86-64
// Linux: 64 MiB of cached 1 MiB reads in 4 ms instead of 9 to 13 ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace video_repair::detail {

class AlignedBuffer {
public:
    static constexpr std::size_t ALIGNMENT = 4096;

    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t size)
        : bytes_(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{ALIGNMENT}))), size_(size) {}

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Deleter {
        void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{ALIGNMENT}); }
    };
    std::unique_ptr<std::uint8_t, Deleter> bytes_;
    std::size_t size_ = 0;
};

}  // namespace video_repair::detail
