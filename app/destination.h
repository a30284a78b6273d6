// Where the copy of a run goes: the name the output field suggests for a
// chosen input, how the field follows a newly chosen input, and whether a
// copy can be saved at a place at all, found before any work is done.
#pragma once

#include <QString>

namespace video_repair_ui {

// The longest file name the usual file systems take (ext4, NTFS, APFS):
// 255 bytes, or 255 UTF-16 units on Windows.
inline constexpr int MAX_FILE_NAME_LENGTH = 255;

// The command line's rule (engine/copy_names.h) on the panel's text:
// "C:/v/clip.mp4" -> "C:/v/clip_repaired.mp4", "C:/v/clip" -> "C:/v/clip_repaired".
QString repaired_name_for(const QString& input_path);
// "C:/v/clip_repaired.mp4", 2 -> "C:/v/clip_repaired (2).mp4".
QString numbered_name_for(const QString& path, int number);

// Absolute against the working folder, with separators unified and dot,
// dot-dot and repeated separators resolved; nothing is looked up on disk.
QString absolute_normalised(const QString& path);

// What the output field holds once `new_input` is chosen, when it held
// `output` for `old_input` (empty: nothing was chosen before). The field
// was about the old input: an empty field, or one naming a copy beside the
// old input, becomes the new input's repaired name beside it; one naming a
// file in another folder keeps that folder and takes the new name; a folder
// stays, since the copy goes inside it under its own name. A destination
// typed before any input was chosen is left as it is.
QString output_for_new_input(const QString& output, const QString& old_input, const QString& new_input);

// Where the copy of `input` goes in a queue: its repaired name in `folder`,
// or beside it when `folder` is empty (the base), numbered when that name is
// taken (the path).
QString queue_copy_base(const QString& input, const QString& folder);
QString queue_copy_path(const QString& input, const QString& folder);
// The first free number for a copy at `base` (1: `base` itself), from
// `first` on.
int free_copy_number(const QString& base, int first = 1);

bool name_too_long(const QString& path);

// Why no copy can be saved at `target` (an absolute file path), in a user's
// words; empty when one can. Looks at the nearest folder above it that
// exists (missing ones are created at the save) and tries to create a file
// there, which it removes at once: a name too long, a file in place of a
// folder, a folder that cannot be written, a read-only disk.
QString save_problem(const QString& target);

}  // namespace video_repair_ui
