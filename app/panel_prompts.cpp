/*
 * Asks the user things through modal dialogs: two questions with buttons, and the choice of files,
 * a save path or a folder. message_box_prompts hands out the questions as functions that turn the
 * pressed button into an answer. The four choosers each build a QFileDialog, pass it through
 * sized() before running it, and return an empty result when the user cancels. start_folder finds
 * an existing folder that such a dialog can open in.
 */
#include "app/panel_prompts.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTreeView>
#include <QWidget>

#include "app/chosen_files.h"

namespace video_repair_ui {
namespace {

// Wide enough for the name, size, type and date columns of Qt's own file
// dialog; never larger than most of the screen.
constexpr QSize FILE_DIALOG_SIZE{980, 620};
constexpr double MOST_OF_THE_SCREEN = 0.9;

// Large enough for its columns, and each column (in Qt's own dialog, which
// keeps them at fixed widths) as wide as its contents once a folder's list
// has loaded; the name takes the rest.
QFileDialog* sized(QFileDialog& dialog) {
    dialog.resize(file_dialog_size(dialog.parentWidget()));
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* model = dialog.findChild<QFileSystemModel*>();
    // These children are looked up by Qt's internal name and type. Where either is not found, as
    // with a platform's native dialog, the size alone is set and the columns are left as they are.
    if (view == nullptr || model == nullptr) return &dialog;
    view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The widths are measured on this signal because the model fills in the background, and before
    // it the rows may not be there yet. The view as context object ends the connection with the
    // view, so the captured pointer stays valid. Column 0 is skipped, since it stretches.
    QObject::connect(model, &QFileSystemModel::directoryLoaded, view, [view] {
        for (int column = 1; column < view->header()->count(); ++column) view->resizeColumnToContents(column);
    });
    return &dialog;
}

}  // namespace

PanelPrompts message_box_prompts() {
    PanelPrompts prompts;
    prompts.existing_file = [](QWidget* parent, const QString& existing, const QString& alternative) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("File already exists"),
                        QStringLiteral("%1 already exists.\n\nReplace it, or keep both and save the repaired "
                                       "copy as %2?")
                            .arg(QDir::toNativeSeparators(existing), QFileInfo(alternative).fileName()),
                        QMessageBox::NoButton, parent);
        QPushButton* replace = box.addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
        QPushButton* keep_both = box.addButton(QStringLiteral("Keep both"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        // Enter keeps both files: the answer that loses nothing.
        box.setDefaultButton(keep_both);
        box.exec();
        if (box.clickedButton() == replace) return ExistingFileChoice::replace;
        if (box.clickedButton() == keep_both) return ExistingFileChoice::keep_both;
        // Cancel, Escape and closing the box all end here, so only an explicit press replaces a
        // file.
        return ExistingFileChoice::cancel;
    };
    prompts.stop_running_repair = [](QWidget* parent) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Stop the repair?"),
                        QStringLiteral("A repair is still running. Stop it and close the window? Nothing "
                                       "will be saved."),
                        QMessageBox::NoButton, parent);
        QPushButton* stop = box.addButton(QStringLiteral("Stop and close"), QMessageBox::DestructiveRole);
        // As the only button with the reject role, this is also what Escape or closing the box
        // means: the repair goes on unless "Stop and close" is pressed.
        QPushButton* keep = box.addButton(QStringLiteral("Keep repairing"), QMessageBox::RejectRole);
        box.setDefaultButton(keep);
        box.exec();
        return box.clickedButton() == stop;
    };
    return prompts;
}

QString start_folder(const QStringList& near) {
    for (const QString& path : near) {
        const QString trimmed = path.trimmed();
        if (trimmed.isEmpty()) continue;
        const QFileInfo info(trimmed);
        if (info.isDir()) return info.absoluteFilePath();
        // A file that does not exist yet still counts through its folder: "/v/out/x.mp4" gives
        // "/v/out" if that is there. If not, the next candidate is tried rather than a folder
        // higher up.
        if (QFileInfo(info.absolutePath()).isDir()) return info.absolutePath();
    }
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    // The videos folder may be unset or missing on disk; the home folder is the last resort.
    return QFileInfo(videos).isDir() ? videos : QDir::homePath();
}

QSize file_dialog_size(const QWidget* parent) {
    const QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return FILE_DIALOG_SIZE;
    // availableSize leaves out task bars and docks. With 1024 x 768 available the bound is 922 x
    // 691, and since boundedTo takes the smaller value on each side, the dialog gets 922 x 620.
    const QSize most = screen->availableSize() * MOST_OF_THE_SCREEN;
    return FILE_DIALOG_SIZE.boundedTo(most);
}

QStringList choose_video_files(QWidget* parent, const QString& caption, const QString& folder) {
    QFileDialog dialog(parent, caption, folder, QString::fromUtf8(VIDEO_FILE_FILTER));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    return sized(dialog)->exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

QString choose_video_file(QWidget* parent, const QString& caption, const QString& folder) {
    QFileDialog dialog(parent, caption, folder, QString::fromUtf8(VIDEO_FILE_FILTER));
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (sized(dialog)->exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QString choose_save_path(QWidget* parent, const QString& caption, const QString& start) {
    QFileDialog dialog(parent, caption, start, QString::fromUtf8(VIDEO_FILE_FILTER));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, which a new copy needs. Qt's overwrite
    // question stays on, as DontConfirmOverwrite is not set.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (sized(dialog)->exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QString choose_folder(QWidget* parent, const QString& caption, const QString& start) {
    QFileDialog dialog(parent, caption, start);
    dialog.setFileMode(QFileDialog::Directory);
    // This option takes effect only in Directory mode, set just above.
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (sized(dialog)->exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

}  // namespace video_repair_ui
