// Bit-level reads of the start of one NAL unit, with the emulation
// prevention bytes (00 00 03) taken out as the bytes are copied in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace video_repair::detail {

class BitReader {
public:
    // Parameter sets and slice headers the rebuild reads fit well inside
    // this many payload bytes; anything beyond is never looked at.
    static constexpr std::size_t MAX_BYTES = 512;

    BitReader(const std::uint8_t* data, std::size_t length) {
        std::size_t zeros = 0;
        for (std::size_t i = 0; i < length && size_ < MAX_BYTES; ++i) {
            const std::uint8_t b = data[i];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            bytes_[size_++] = b;
        }
    }

    // False once a read ran past the copied bytes; every later read gives 0.
    bool ok() const { return ok_; }
    std::size_t bits_left() const { return ok_ ? size_ * 8 - pos_ : 0; }

    std::uint32_t u(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    bool flag() { return bit() != 0; }
    void skip(std::size_t n) {
        if (n > bits_left()) {
            ok_ = false;
            return;
        }
        pos_ += n;
    }

    // Exp-Golomb ue(v); codes longer than 32 bits are treated as damage.
    std::uint32_t ue() {
        unsigned zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + u(zeros);
        return static_cast<std::uint32_t>(value);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        const auto half = static_cast<std::int32_t>((k + 1) / 2);
        return (k & 1) ? half : -half;
    }

private:
    std::uint32_t bit() {
        if (!ok_ || pos_ >= size_ * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t b = (std::uint32_t{bytes_[pos_ / 8]} >> (7 - pos_ % 8)) & 1U;
        ++pos_;
        return b;
    }

    std::array<std::uint8_t, MAX_BYTES> bytes_{};
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace video_repair::detail
