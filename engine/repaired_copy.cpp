/*
 * Turns a repair plan into ordered copy and write calls on a target. The walk fills the gaps
 * around the overlays with input bytes, then lets the tail write through a sink that advances its
 * own offset. An in-memory target gathers the same calls into one vector.
 */
#include "engine/repaired_copy.h"

namespace video_repair::detail {

namespace {

// The tail's bytes, each run written behind the one before.
class TailSink final : public ByteSink {
public:
    TailSink(CopyTarget& target, std::uint64_t at) : target_(target), at_(at) {}
    void write(std::span<const std::uint8_t> bytes) override {
        target_.write_bytes(at_, bytes);
        at_ += bytes.size();
    }

private:
    CopyTarget& target_;
    std::uint64_t at_;
};

}  // namespace

void write_repaired_copy(const RepairPlan& plan, CopyTarget& target) {
    std::uint64_t at = 0;
    for (const Overlay& overlay : plan.overlays) {
        // With copy_length 100 and one 8-byte overlay at 20, the calls are copy [0, 20), write
        // [20, 28), copy [28, 100).
        if (overlay.offset > at) target.copy_unchanged(at, overlay.offset - at);
        target.write_bytes(overlay.offset, overlay.bytes);
        at = overlay.offset + overlay.bytes.size();
    }
    if (plan.copy_length > at) target.copy_unchanged(at, plan.copy_length - at);
    if (plan.tail) {
        TailSink sink(target, plan.copy_length);
        plan.tail.write(sink);
    }
}

namespace {

class MemoryTarget final : public CopyTarget {
public:
    explicit MemoryTarget(Reader& input) : input_(input) {}

    void copy_unchanged(std::uint64_t offset, std::uint64_t length) override {
        if (bytes.size() != offset) return;  // the input already ended
        const std::size_t old = bytes.size();
        bytes.resize(old + static_cast<std::size_t>(length));
        // Shrinks the buffer to what read_at returned: a short read leaves no zero padding, and
        // the size then stays below every later offset, so later pieces are dropped.
        bytes.resize(old + input_.read_at(offset, bytes.data() + old, static_cast<std::size_t>(length)));
    }
    void write_bytes(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (bytes.size() != offset) return;
        bytes.insert(bytes.end(), data.begin(), data.end());
    }

    std::vector<std::uint8_t> bytes;

private:
    Reader& input_;
};

}  // namespace

std::vector<std::uint8_t> render_repaired_copy(Reader& input, const RepairPlan& plan) {
    MemoryTarget target(input);
    write_repaired_copy(plan, target);
    return std::move(target.bytes);
}

}  // namespace video_repair::detail
