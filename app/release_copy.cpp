/*
 * Puts a staged file at its destination, creating the destination's folder first. When the method
 * allows a rename, that is tried first; a false result from move_file falls through to the copy. A
 * PathError from any of these steps leaves as a ReleaseError worded for the user.
 */
#include "app/release_copy.h"

#include <cstdint>
#include <string>

#include "engine/platform/file_copy.h"
#include "engine/platform/file_io.h"

namespace video_repair_ui {
namespace fs = std::filesystem;
namespace platform = video_repair::platform;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::string& reason) {
    throw ReleaseError(what + " '" + platform::display_path(path) + "': " + reason);
}

// The file layer's error in the words of a release: the repaired copy could
// not be read, written, or saved under the target's name.
[[noreturn]] void reword(const platform::PathError& error, const fs::path& staged, const fs::path& target) {
    if (error.path() == staged) fail("Could not read the repaired copy", staged, error.reason());
    // Matched by its exact text, so this must stay equal to the file layer's wording; any other
    // action reads as a failed write.
    if (error.action() == "Could not save") fail("Could not save the repaired copy as", target, error.reason());
    fail("Could not write the repaired copy to", target, error.reason());
}

void copy_to(const fs::path& staged, const fs::path& target, const video_repair::RepairControl& control) {
    try {
        platform::copy_file(staged, target, control);
    } catch (const platform::PathError& error) {
        reword(error, staged, target);
    }
}

}  // namespace

fs::path release_target(const fs::path& staged, const fs::path& destination) {
    std::error_code ignored;
    // A failed query counts as no folder, and the destination is then taken as the file's own
    // path.
    if (fs::is_directory(destination, ignored)) return destination / staged.filename();
    return destination;
}

fs::path release_staged_file(const fs::path& staged, const fs::path& destination,
                             const video_repair::RepairControl& control, ReleaseMethod method) {
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    try {
        platform::create_folders(folder);
    } catch (const platform::PathError& error) {
        fail("Could not create the folder", folder, error.reason());
    }

    // Worked out after the folder is created: for a destination such as out/ the parent is out,
    // which now exists, so the file lands inside it.
    const fs::path target = release_target(staged, destination);
    if (method == ReleaseMethod::rename_or_copy) {
        try {
            // Read before the move, since afterwards nothing is left at the staged path to
            // measure.
            const std::uint64_t size = platform::file_size(staged);
            if (control.cancel != nullptr && control.cancel->load()) throw video_repair::RepairCancelled();
            if (platform::move_file(staged, target)) {
                if (control.progress) control.progress(size, size);
                return target;
            }
        } catch (const platform::PathError& error) {
            reword(error, staged, target);
        }
    }
    copy_to(staged, target, control);
    return target;
}

}  // namespace video_repair_ui
