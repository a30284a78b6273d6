// Every copy a repair or a rebuild writes goes through here: staged in a
// file beside its destination (the folders it needs made, and removed again
// if it fails), written piece by piece from its plan, checked against an
// input that changed meanwhile and against a cancel, then moved into place.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/output_target.h"
#include "engine/platform/file_io.h"
#include "engine/progress.h"
#include "engine/repair_plan.h"

namespace video_repair::detail {

// How the input's unchanged bytes reach the staged file.
class InputFill {
public:
    virtual ~InputFill() = default;
    // The copy's part from the input ends at `end`; called once, before
    // anything of the copy is written.
    virtual void end_at(std::uint64_t end) = 0;
    // Puts the input's bytes [offset, offset + length) at the same offset of
    // the staged file: the ranges between the plan's overlays, in order.
    virtual void fill(std::uint64_t offset, std::uint64_t length) = 0;
};

// The front end's check found that the finished copy does not open at all:
// it was not saved. `problem` says why, as the end of a sentence.
class CopyDoesNotOpen : public std::runtime_error {
public:
    explicit CopyDoesNotOpen(std::string why)
        : std::runtime_error("The repaired copy does not open: " + why), problem(std::move(why)) {}
    std::string problem;
};

// The copy of one repair or rebuild on its way to the output. Until commit()
// succeeds nothing is at the destination that was not there before; a copy
// that is never committed leaves nothing behind, not even the folders made
// for it.
class StagedCopy {
public:
    StagedCopy(platform::InputFile& input, const OutputTarget& output);
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    // The staged file, for a fill that writes into it while the input is scanned.
    platform::StagedOutputFile& file() { return file_; }

    // Writes `plan`'s copy: the input's ranges through `fill`, the overlays
    // and the tail.
    void write(const RepairPlan& plan, InputFill& fill);

    // Moves the finished copy onto the destination, unless the input changed
    // since it was opened or the repair was cancelled; with keep_existing a
    // file that took the name meanwhile is never replaced (OutputExists).
    // With the output's check_copy, the copy is checked first: one that does
    // not open is never saved (CopyDoesNotOpen).
    // Returns the note for what the copy could not take over from the input
    // (permission bits, times), if anything.
    std::optional<std::string> commit(const Progress& progress);

private:
    platform::InputFile& input_;
    bool keep_existing_;
    CopyCheck check_copy_;
    platform::CreatedFolders folders_;  // made before the file, removed after it
    platform::StagedOutputFile file_;
};

// The repair's fill: each range copied as the copy reaches it, inside the
// kernel where it can, in pieces that let progress and cancel be seen several
// times a second. Progress counts from `progress_base`.
class FillInPieces final : public InputFill {
public:
    FillInPieces(platform::InputFile& input, StagedCopy& copy, Progress& progress, std::uint64_t progress_base)
        : input_(input), output_(copy.file()), progress_(progress), progress_base_(progress_base) {}

    void end_at(std::uint64_t) override {}
    void fill(std::uint64_t offset, std::uint64_t length) override;

private:
    platform::InputFile& input_;
    platform::StagedOutputFile& output_;
    Progress& progress_;
    std::uint64_t progress_base_;
};

}  // namespace video_repair::detail
