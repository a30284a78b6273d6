// The files a user hands the panel (typed, browsed for, dropped or given on
// the command line): folders opened to the videos inside them, and what is
// wrong with a file before any work starts, in a user's words.
#pragma once

#include <QString>
#include <QStringList>

namespace video_repair_ui {

inline constexpr char VIDEO_FILE_FILTER[] = "Video files (*.mp4 *.mov *.m4v *.3gp);;All files (*.*)";

// Whether a file's name ends in one of the extensions the tool repairs,
// in any letter case.
bool is_video_name(const QString& name);

struct ChosenFiles {
    QStringList files;            // absolute, each once, in the order given
    QStringList folders_without;  // folders that held no video
};

// Each file as it is; each folder as the videos directly inside it (not in
// its subfolders), in the order a file manager lists them (digits as
// numbers: clip2 before clip10). Repeats count once.
ChosenFiles expand_chosen(const QStringList& paths);

// What is wrong with `path` as a file to repair: a warning's title and text,
// both empty when nothing is. `added_earlier` tells a file that was there
// when it was added to a queue (and is gone now) from one that never was.
struct InputProblem {
    QString title;
    QString text;
};
InputProblem input_problem(const QString& path, bool added_earlier = false);

}  // namespace video_repair_ui
