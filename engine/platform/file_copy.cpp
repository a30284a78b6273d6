#include "engine/platform/file_copy.h"

#include <algorithm>

namespace video_repair::platform {

std::uint64_t copy_in_pieces(InputFile& source, StagedOutputFile& output, std::uint64_t offset,
                             std::uint64_t length, detail::Progress& progress, std::uint64_t progress_base) {
    std::uint64_t copied = 0;
    while (copied < length) {
        progress.check_cancel();
        const std::uint64_t at = offset + copied;
        const std::uint64_t piece = std::min(length - copied, COPY_PIECE - at % COPY_PIECE);
        const std::uint64_t got = output.copy_range_from(source, at, piece);
        copied += got;
        if (got != piece) break;  // the source ended
        progress.update(progress_base + at + piece);
    }
    return copied;
}

void copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
               const RepairControl& control) {
    detail::Progress progress(control);
    progress.check_cancel();
    InputFile input(source);
    const std::uint64_t size = input.size();
    progress.set_total(size);
    // The commit gives the copy the source's permission bits and its times
    // as they were when it was opened, before the copy read it.
    StagedOutputFile output(target, &input);
    copy_in_pieces(input, output, 0, size, progress, 0);
    // The last report comes while the target is still untouched; a cancel
    // that came while it was delivered still counts.
    progress.finish();
    progress.check_cancel();
    output.commit();
}

}  // namespace video_repair::platform
