// The panel's modal questions and messages, and its file dialogs. The
// questions are replaceable, so that tests can answer them; the defaults
// show message boxes with the panel as parent.
#pragma once

#include <functional>

#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

namespace video_repair_ui {

// What to do with a file already at the destination that the user did not
// confirm in the save dialog.
enum class ExistingFileChoice { replace, keep_both, cancel };

struct PanelPrompts {
    // `existing` is the file at the destination, `alternative` the free
    // numbered name "Keep both" would use.
    std::function<ExistingFileChoice(QWidget* parent, const QString& existing, const QString& alternative)>
        existing_file;
    // The window is being closed while a repair runs: true stops it.
    std::function<bool(QWidget* parent)> stop_running_repair;
};
PanelPrompts message_box_prompts();

// The file dialogs open in the folder of the first of `near` that has one
// (the file in hand, the destination), else in the user's video folder; and
// large enough that their columns show whole.
QString start_folder(const QStringList& near);
QSize file_dialog_size(const QWidget* parent);
QStringList choose_video_files(QWidget* parent, const QString& caption, const QString& folder);
QString choose_video_file(QWidget* parent, const QString& caption, const QString& folder);
// `start` is the path the dialog suggests (a file's name in its folder).
QString choose_save_path(QWidget* parent, const QString& caption, const QString& start);
QString choose_folder(QWidget* parent, const QString& caption, const QString& start);

}  // namespace video_repair_ui
