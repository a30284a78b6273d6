#include "engine/staged_copy.h"

#include "engine/platform/file_copy.h"
#include "engine/repaired_copy.h"

namespace video_repair::detail {

namespace {

namespace fs = std::filesystem;

// Copies unchanged ranges inside the kernel where it can, in pieces that
// let progress and cancel be seen several times a second.
class StagedFileTarget final : public CopyTarget {
public:
    StagedFileTarget(platform::InputFile& input, platform::StagedOutputFile& output, Progress& progress,
                     std::uint64_t progress_base)
        : input_(input), output_(output), progress_(progress), progress_base_(progress_base) {}

    void copy_unchanged(std::uint64_t offset, std::uint64_t length) override {
        if (platform::copy_in_pieces(input_, output_, offset, length, progress_, progress_base_) != length)
            platform::throw_input_changed(input_.path(), "it became shorter");
    }

    void write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        output_.write_at(offset, bytes.data(), bytes.size());
    }

private:
    platform::InputFile& input_;
    platform::StagedOutputFile& output_;
    Progress& progress_;
    std::uint64_t progress_base_;
};

}  // namespace

std::optional<CopyVerdict> write_staged_copy(platform::InputFile& input, const RepairPlan& plan,
                                             const fs::path& destination, Progress& progress,
                                             std::uint64_t progress_base, bool keep_existing,
                                             const CopyCheck& check_copy) {
    const fs::path folder = destination.parent_path();
    platform::CreatedFolders folders(folder.empty() ? fs::path(".") : folder);
    platform::StagedOutputFile staged(destination, &input);
    StagedFileTarget target(input, staged, progress, progress_base);
    write_repaired_copy(plan, target);
    // What was read must still be the file: a copy of a file that was
    // shortened and regrown would hold zeros where its index was.
    input.check_unchanged();
    progress.check_cancel();
    if (check_copy) {
        // A copy no player opens is no repair: it is never saved.
        CopyVerdict verdict = check_copy(staged.readable_path());
        if (!verdict.opens) return verdict;
        progress.check_cancel();
    }
    staged.commit(!keep_existing);
    folders.keep();
    return std::nullopt;
}

}  // namespace video_repair::detail
