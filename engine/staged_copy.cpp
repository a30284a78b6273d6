#include "engine/staged_copy.h"

#include <filesystem>
#include <vector>

#include "engine/notes.h"
#include "engine/platform/file_copy.h"
#include "engine/repaired_copy.h"

namespace video_repair::detail {

namespace {

namespace fs = std::filesystem;

// The note for what the commit of `staged` could not take over from the
// original (permission bits, times); none when it took everything.
std::optional<std::string> refused_attributes_note(const platform::StagedOutputFile& staged) {
    const std::vector<platform::RefusedAttribute>& refused = staged.refused_attributes();
    if (refused.empty()) return std::nullopt;
    std::string what;
    std::string calls;
    for (const platform::RefusedAttribute& r : refused) {
        what += (what.empty() ? "" : " and ") + r.what;
        calls += (calls.empty() ? "" : "; ") + r.call + ": " + r.reason;
    }
    return attributes_not_kept_note(what, calls);
}

fs::path folder_of(const fs::path& destination) {
    const fs::path folder = destination.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The plan's pieces into the staged file: the input's ranges through the
// fill, everything else written where it goes.
class StagedFileTarget final : public CopyTarget {
public:
    StagedFileTarget(platform::StagedOutputFile& output, InputFill& fill) : output_(output), fill_(fill) {}

    void copy_unchanged(std::uint64_t offset, std::uint64_t length) override { fill_.fill(offset, length); }

    void write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        output_.write_at(offset, bytes.data(), bytes.size());
    }

private:
    platform::StagedOutputFile& output_;
    InputFill& fill_;
};

}  // namespace

StagedCopy::StagedCopy(platform::InputFile& input, const OutputTarget& output)
    : input_(input),
      keep_existing_(output.keep_existing),
      check_copy_(output.check_copy),
      folders_(folder_of(output.destination)),
      file_(output.destination, &input) {}

void StagedCopy::write(const RepairPlan& plan, InputFill& fill) {
    fill.end_at(plan.copy_length);
    StagedFileTarget target(file_, fill);
    write_repaired_copy(plan, target);
}

std::optional<std::string> StagedCopy::commit(const Progress& progress) {
    // What was read must still be the file: a copy of a file that was
    // shortened and regrown would hold zeros where its index was.
    input_.check_unchanged();
    progress.check_cancel();
    if (check_copy_) {
        // A copy no player opens is no repair: it is never saved.
        const CopyVerdict verdict = check_copy_(file_.readable_path());
        if (!verdict.opens) throw CopyDoesNotOpen(verdict.problem);
        progress.check_cancel();
    }
    file_.commit(!keep_existing_);
    folders_.keep();
    return refused_attributes_note(file_);
}

void FillInPieces::fill(std::uint64_t offset, std::uint64_t length) {
    if (platform::copy_in_pieces(input_, output_, offset, length, progress_, progress_base_) != length)
        platform::throw_input_changed(input_.path(), "it became shorter");
}

}  // namespace video_repair::detail
