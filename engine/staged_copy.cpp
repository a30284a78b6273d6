#include "engine/staged_copy.h"

#include <algorithm>

#include "engine/repaired_copy.h"

namespace video_repair::detail {

namespace {

namespace fs = std::filesystem;

// Copies unchanged ranges inside the kernel where it can, in pieces small
// enough that progress and cancel are seen several times a second.
class StagedFileTarget final : public CopyTarget {
public:
    StagedFileTarget(platform::InputFile& input, platform::StagedOutputFile& output, Progress& progress,
                     std::uint64_t progress_base)
        : input_(input), output_(output), progress_(progress), progress_base_(progress_base) {}

    void copy_unchanged(std::uint64_t offset, std::uint64_t length) override {
        while (length > 0) {
            progress_.check_cancel();
            // Pieces end on multiples of their size, so that their ends fall
            // on file-system block boundaries and whole blocks can be shared.
            const std::uint64_t piece = std::min(length, COPY_PIECE - offset % COPY_PIECE);
            if (output_.copy_range_from(input_, offset, piece) != piece) throw_input_shrank();
            offset += piece;
            length -= piece;
            progress_.update(progress_base_ + offset);
        }
    }

    void write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        output_.write_at(offset, bytes.data(), bytes.size());
    }

    [[noreturn]] void throw_input_shrank() const {
        throw FileError("The file '" + platform::display_path(input_.path()) +
                        "' changed during the repair (it became shorter); no repaired copy was written.");
    }

private:
    static constexpr std::uint64_t COPY_PIECE = 32 * 1024 * 1024;

    platform::InputFile& input_;
    platform::StagedOutputFile& output_;
    Progress& progress_;
    std::uint64_t progress_base_;
};

}  // namespace

void _write_staged_copy(platform::InputFile& input, std::uint64_t size_on_disk, const RepairPlan& plan,
                        const fs::path& output_path, Progress& progress, std::uint64_t progress_base) {
    const fs::path folder = output_path.parent_path();
    platform::create_folders(folder.empty() ? fs::path(".") : folder);
    platform::StagedOutputFile staged(output_path);
    StagedFileTarget target(input, staged, progress, progress_base);
    _write_repaired_copy(plan, target);
    if (input.current_size() < size_on_disk) target.throw_input_shrank();
    progress.check_cancel();
    staged.commit();
}

}  // namespace video_repair::detail
