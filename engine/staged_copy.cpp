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
            if (output_.copy_range_from(input_, offset, piece) != piece)
                platform::throw_input_changed(input_.path(), "it became shorter");
            offset += piece;
            length -= piece;
            progress_.update(progress_base_ + offset);
        }
    }

    void write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        output_.write_at(offset, bytes.data(), bytes.size());
    }

private:
    static constexpr std::uint64_t COPY_PIECE = 32 * 1024 * 1024;

    platform::InputFile& input_;
    platform::StagedOutputFile& output_;
    Progress& progress_;
    std::uint64_t progress_base_;
};

}  // namespace

void _write_staged_copy(platform::InputFile& input, const RepairPlan& plan, const fs::path& destination,
                        Progress& progress, std::uint64_t progress_base, bool may_replace) {
    const fs::path folder = destination.parent_path();
    platform::CreatedFolders folders(folder.empty() ? fs::path(".") : folder);
    platform::StagedOutputFile staged(destination, &input);
    StagedFileTarget target(input, staged, progress, progress_base);
    _write_repaired_copy(plan, target);
    // What was read must still be the file: a copy of a file that was
    // shortened and regrown would hold zeros where its index was.
    input.check_unchanged();
    progress.check_cancel();
    staged.commit(may_replace);
    folders.keep();
}

}  // namespace video_repair::detail
