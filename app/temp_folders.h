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

// Creates a new folder "quorvel_video_repair_" + a unique part in the
// system's folder for temporary files. The folder is created atomically and
// only its owner may enter it (mkdtemp), so no other user can plant or read
// a staged copy.
QString make_temp_folder();

// Registers `folder` for removal, with all its content and ignoring every
// error, when the process exits normally.
void remove_at_exit(const QString& folder);

// Removes `folder` with all its content now, ignoring every error.
void remove_folder(const QString& folder) noexcept;

}  // namespace video_repair_ui
