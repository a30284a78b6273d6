/*
 * Puts a finished staged file at its destination, by rename, hard link or copy, and turns the file
 * layer's errors into ReleaseError messages. release_staged_file creates the folder first, then
 * works out the target. From there it either leaves the job to release_keeping, which tries
 * numbered names until one is free, or tries a move and falls back on copy_to. Nothing is
 * remembered between calls.
 */
#include "app/release_copy.h"

#include <cstdint>
#include <string>

#include "engine/copy_names.h"
#include "engine/platform/file_copy.h"
#include "engine/platform/file_io.h"
#include "engine/progress.h"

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
    // The path tells a read failure from a write failure, so this test comes first. The next one
    // compares the action's exact text: if the file layer words it differently, a failed save is
    // reported as a failed write.
    if (error.path() == staged) fail("Could not read the repaired copy", staged, error.reason());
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

// platform::copy_file, but the commit leaves anything at the target alone
// (OutputExists instead).
void copy_without_replacing(const fs::path& staged, const fs::path& target, const video_repair::RepairControl& control) {
    video_repair::detail::Progress progress(control);
    progress.check_cancel();
    platform::InputFile input(staged);
    progress.set_total(input.size());
    platform::StagedOutputFile output(target, &input);
    platform::copy_in_pieces(input, output, 0, input.size(), progress, 0);
    progress.finish();
    // Last chance to cancel: a request that arrives during the final piece still stops the copy
    // before it takes the target's name.
    progress.check_cancel();
    output.commit(false);
}

// On one file system the staged file gets the target's name as a second
// link, which fails where anything has the name already; then its own name
// goes. Elsewhere, or where the file system has no links, it is copied.
fs::path release_keeping(const fs::path& staged, const fs::path& target, const video_repair::RepairControl& control,
                         ReleaseMethod method, int first_number) {
    // Each retry searches from the number after the one just lost: if 2 was free when looked up
    // but taken before the save, the next search starts at 3.
    for (int number = video_repair::free_copy_number(target, first_number);;
         number = video_repair::free_copy_number(target, number + 1)) {
        const fs::path candidate = video_repair::numbered_copy_path(target, number);
        try {
            if (method == ReleaseMethod::rename_or_copy) {
                // Read before the link is made, since the staged name is gone by the time progress
                // reports the size.
                const std::uint64_t size = platform::file_size(staged);
                if (control.cancel != nullptr && control.cancel->load()) throw video_repair::RepairCancelled();
                std::error_code error;
                fs::create_hard_link(staged, candidate, error);
                if (!error) {
                    // The copy already has its new name here, so a failure to remove the old one
                    // is not treated as a failed release.
                    fs::remove(staged, error);
                    if (control.progress) control.progress(size, size);
                    return candidate;
                }
                // Something took the name after the search, so another number is tried. Any other
                // link error falls through to the copy.
                if (error == std::errc::file_exists) continue;
            }
            copy_without_replacing(staged, candidate, control);
            return candidate;
        } catch (const video_repair::OutputExists&) {
            continue;
        } catch (const platform::PathError& error) {
            reword(error, staged, candidate);
        }
    }
}

}  // namespace

fs::path release_target(const fs::path& staged, const fs::path& destination) {
    std::error_code ignored;
    // With the error code, a failed query does not throw: it counts as "not a folder" and the
    // destination is used as given.
    if (fs::is_directory(destination, ignored)) return destination / staged.filename();
    return destination;
}

fs::path release_staged_file(const fs::path& staged, const fs::path& destination,
                             const video_repair::RepairControl& control, ReleaseMethod method, AtTarget at_target,
                             int first_number) {
    // A bare name such as "clip.mp4" has an empty parent path, so "." stands in for it.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    try {
        platform::create_folders(folder);
    } catch (const platform::PathError& error) {
        fail("Could not create the folder", folder, error.reason());
    }

    const fs::path target = release_target(staged, destination);
    if (at_target == AtTarget::keep) return release_keeping(staged, target, control, method, first_number);
    if (method == ReleaseMethod::rename_or_copy) {
        try {
            const std::uint64_t size = platform::file_size(staged);
            if (control.cancel != nullptr && control.cancel->load()) throw video_repair::RepairCancelled();
            // False leads to the copy below, while a PathError ends the release.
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
