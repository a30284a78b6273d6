// The private folders in which repaired copies are staged, one per repair,
// and their removal when the process exits.
#pragma once

#include <stdexcept>

#include <QString>

namespace video_repair_ui {

inline constexpr char TEMP_FOLDER_PREFIX[] = "quorvel_video_repair_";

// A temporary folder could not be made; the message carries the platform's
// words.
class TempFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates a new folder "quorvel_video_repair_" + this process's id + "_" + a
// unique part in the system's folder for temporary files. The folder is created atomically and
// only its owner may enter it (mkdtemp), so no other user can plant or read
// a staged copy.
QString make_temp_folder();

// Registers `folder` for removal, with all its content and ignoring every
// error, when the process exits normally.
void remove_at_exit(const QString& folder);

// Removes `folder` with all its content now, ignoring every error.
void remove_folder(const QString& folder) noexcept;

// Removes, with all their content, this user's folders of make_temp_folder()
// whose process no longer runs: a copy of the program that was killed or
// lost its session leaves its staged copy behind, gigabytes perhaps. Called
// once at start-up; folders of running copies are left alone.
void remove_stale_temp_folders();

}  // namespace video_repair_ui
