#include "app/video_repair_ui.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/path_conversion.h"
#include "app/release_copy.h"
#include "app/temp_folders.h"

namespace video_repair_ui {
namespace {

constexpr char EXPLANATION[] =
    "Fixes a video file that won't open because of a missing/corrupted header or a damaged index "
    "-- no reference file needed.<br><b>Can't fix:</b> an index that's completely gone, or missing "
    "footage in the middle of the file (that needs a known-good file from the same "
    "camera/software).";

constexpr char RANSOMWARE_CAPTION[] =
    "Ransomware mode -- only the start of the file looks encrypted/corrupted, the rest should be "
    "intact";

constexpr char RANSOMWARE_TOOLTIP[] =
    "Many ransomware strains only encrypt the first chunk of a large file to save time. If a "
    "working index is found further in, this recovers everything after the damaged section -- "
    "content inside that section itself stays lost unless the file can be decrypted. Try regular "
    "Repair first; use this only if it reports no structure found at all.";

bool is_separator(QChar c) {
#ifdef _WIN32
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
#else
    return c == QLatin1Char('/');
#endif
}

// Absolute against the working folder, with separators unified and dot,
// dot-dot and repeated separators resolved; nothing is looked up on disk.
QString absolute_normalised(const QString& path) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
}

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

QString repaired_name_for(const QString& input_path) {
    qsizetype name_start = input_path.size();
    while (name_start > 0 && !is_separator(input_path.at(name_start - 1))) --name_start;
    const qsizetype dot = input_path.lastIndexOf(QLatin1Char('.'));
    if (dot > name_start) {
        for (qsizetype i = name_start; i < dot; ++i) {
            if (input_path.at(i) != QLatin1Char('.')) {
                return input_path.left(dot) + QStringLiteral("_repaired") + input_path.mid(dot);
            }
        }
    }
    return input_path + QStringLiteral("_repaired");
}

// ---- VideoRepairWorker ------------------------------------------------------

VideoRepairWorker::VideoRepairWorker(QString input_path_, QString output_path_, bool ransomware_mode_)
    : input_path(std::move(input_path_)),
      output_path(std::move(output_path_)),
      ransomware_mode(ransomware_mode_) {
    qRegisterMetaType<video_repair::RepairResult>();
}

VideoRepairWorker::~VideoRepairWorker() { wait(); }

void VideoRepairWorker::run() {
    std::optional<video_repair::RepairResult> result;
    QString message;
    try {
        const std::filesystem::path input = to_fs_path(input_path);
        const std::filesystem::path output = to_fs_path(output_path);
        result = ransomware_mode ? video_repair::repair_ransomware_prefix(input, output)
                                 : video_repair::repair_mp4(input, output);
    } catch (const std::exception& error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        message = QStringLiteral("The repair stopped with an unknown error.");
    }
    if (result) {
        emit finished_ok(*result);
    } else {
        emit failed(message);
    }
}

// ---- VideoRepairPanel -------------------------------------------------------

VideoRepairPanel::VideoRepairPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);

    auto* explanation = new QLabel(QString::fromUtf8(EXPLANATION), this);
    explanation->setTextFormat(Qt::RichText);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* input_row = new QHBoxLayout;
    in_path_input = new QLineEdit(this);
    in_path_input->setPlaceholderText(QStringLiteral("Select the broken video file..."));
    auto* browse_input = new QPushButton(QStringLiteral("Browse..."), this);
    input_row->addWidget(in_path_input);
    input_row->addWidget(browse_input);
    layout->addLayout(input_row);

    auto* output_row = new QHBoxLayout;
    out_path_input = new QLineEdit(this);
    out_path_input->setPlaceholderText(QStringLiteral("Save the repaired copy as..."));
    auto* browse_output = new QPushButton(QStringLiteral("Browse..."), this);
    output_row->addWidget(out_path_input);
    output_row->addWidget(browse_output);
    layout->addLayout(output_row);

    ransomware_checkbox = new QCheckBox(QString::fromUtf8(RANSOMWARE_CAPTION), this);
    ransomware_checkbox->setToolTip(QString::fromUtf8(RANSOMWARE_TOOLTIP));
    layout->addWidget(ransomware_checkbox);

    repair_btn = new QPushButton(QStringLiteral("Repair"), this);
    layout->addWidget(repair_btn);

    log = new QTextEdit(this);
    log->setReadOnly(true);
    layout->addWidget(log, 1);

    connect(browse_input, &QPushButton::clicked, this, &VideoRepairPanel::_browse_input);
    connect(browse_output, &QPushButton::clicked, this, &VideoRepairPanel::_browse_output);
    connect(repair_btn, &QPushButton::clicked, this, &VideoRepairPanel::_start_repair);
}

VideoRepairPanel::~VideoRepairPanel() {
    if (worker) worker->wait();
}

void VideoRepairPanel::_browse_input() {
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Select broken video file"), QString(),
                                     QString::fromUtf8(FILE_FILTER));
    if (path.isEmpty()) return;
    in_path_input->setText(path);
    if (out_path_input->text().trimmed().isEmpty()) out_path_input->setText(repaired_name_for(path));
}

void VideoRepairPanel::_browse_output() {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save repaired video as"),
                                     out_path_input->text(), QString::fromUtf8(FILE_FILTER));
    if (!path.isEmpty()) out_path_input->setText(path);
}

bool VideoRepairPanel::_names_the_input(const QString& in_path, const QString& out_path) const {
    if (absolute_normalised(in_path) == absolute_normalised(out_path)) return true;
    // Another spelling of the same existing file (a link, letter case on a
    // file system that ignores it, a short name) would let the copy at the
    // end of the repair overwrite the original. So would a destination that
    // is a folder holding the input under the destination's own name, since
    // the copy then goes into that folder.
    const std::filesystem::path input = to_fs_path(in_path);
    const std::filesystem::path output = to_fs_path(out_path);
    return same_existing_file(input, output) ||
           same_existing_file(input, release_target(output.filename(), output));
}

void VideoRepairPanel::_start_repair() {
    // Slots must not let an exception reach the event loop: a failure here
    // is shown in the log like any other, and Repair stays usable.
    try {
        const QString in_path = in_path_input->text().trimmed();
        const QString out_path = out_path_input->text().trimmed();
        if (in_path.isEmpty() || !QFileInfo::exists(in_path)) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("Select a valid video file to repair."));
            return;
        }
        if (out_path.isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("Choose where to save the repaired copy."));
            return;
        }
        if (_names_the_input(in_path, out_path)) {
            QMessageBox::warning(this, QStringLiteral("Invalid output"),
                                 QStringLiteral("Choose a different filename for the repaired copy "
                                                "-- this tool never overwrites the original."));
            return;
        }

        _real_out_path = out_path;
        const QString folder = make_temp_folder();
        remove_at_exit(folder);
        _temp_folder = folder;
        _temp_out_path = folder + QLatin1Char('/') + QFileInfo(out_path).fileName();

        repair_btn->setEnabled(false);
        const bool ransomware = ransomware_checkbox->isChecked();
        _append_log(QStringLiteral("Repairing %1%2 ...")
                        .arg(in_path, ransomware ? QStringLiteral(" (ransomware mode)") : QString()));

        // The previous worker has delivered its result but its thread may
        // still be returning from run(); it must end before it is destroyed.
        if (worker) worker->wait();
        worker = std::make_unique<VideoRepairWorker>(in_path, *_temp_out_path, ransomware);
        connect(worker.get(), &VideoRepairWorker::finished_ok, this, &VideoRepairPanel::_on_done);
        connect(worker.get(), &VideoRepairWorker::failed, this, &VideoRepairPanel::_on_failed);
        worker->start();
    } catch (const std::exception& error) {
        repair_btn->setEnabled(true);
        _append_log(QStringLiteral("ERROR: ") + QString::fromUtf8(error.what()));
    }
}

void VideoRepairPanel::_on_done(const video_repair::RepairResult& result) {
    repair_btn->setEnabled(true);
    for (const std::string& note : result.notes) {
        _append_log(QStringLiteral("- ") + QString::fromStdString(note));
    }
    if (result.repaired) {
        _release_result();
    } else {
        _append_log(QStringLiteral("\nCould not repair this file."));
    }
}

void VideoRepairPanel::_release_result() {
    // On failure the staged file stays in its folder until the process
    // exits, and "Done." is not written.
    try {
        release_staged_file(to_fs_path(*_temp_out_path), to_fs_path(*_real_out_path));
        _append_log(QStringLiteral("\nDone. Repaired copy saved to: ") + *_real_out_path);
        remove_folder(*_temp_folder);
    } catch (const std::exception& error) {
        _append_log(QStringLiteral("ERROR: ") + QString::fromUtf8(error.what()));
    }
}

void VideoRepairPanel::_on_failed(const QString& message) {
    repair_btn->setEnabled(true);
    _append_log(QStringLiteral("ERROR: ") + message);
}

void VideoRepairPanel::_append_log(const QString& line) {
    // Inserted as plain text: a file name such as "<b>clip.mp4" shows as
    // typed instead of being taken for markup.
    QScrollBar* bar = log->verticalScrollBar();
    const bool at_bottom = bar->value() == bar->maximum();
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    if (!log->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line);
    if (at_bottom) bar->setValue(bar->maximum());
}

}  // namespace video_repair_ui
