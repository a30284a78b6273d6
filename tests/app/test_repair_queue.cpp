// Several files at once, the playback check of each copy, and the rebuild of
// a lost index from a healthy recording, as a user drives them: the real
// panel under the offscreen platform, real files in temporary folders, the
// real engine and the real check.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeWidget>
#include <QUrl>

#include "app/destination.h"
#include "app/file_argument.h"
#include "panel_test_support.h"

using panel_test::drop_files;
using panel_test::press;
using panel_test::wait_until_idle;
using video_repair_ui::QueueState;
using video_repair_ui::RepairQueueList;
using video_repair_ui::VideoRepairPanel;
using video_repair_ui::VideoRepairWorker;

namespace {

// Limit for check_on_the_worker_thread, the one test that waits on a bare worker; the tests that
// run a panel wait through wait_until_idle instead.
constexpr int TIMEOUT_MS = panel_test::RUN_TIMEOUT_MS;

// Presses `button` and answers the message box it shows, if any, with OK;
// returns the box's text.
QString press_answering(QPushButton* button) {
    // No box and a box with empty text both come back as an empty string. Callers rely on this:
    // isEmpty() stands for "nothing was asked", and a data row with an empty warning compares
    // equal to a press that showed no box.
    const std::optional<panel_test::Message> message = press(button);
    return message ? message->text : QString();
}

// The texts a user reads in one row of the queue, copied out of the list so that they can be
// compared after the list has changed.
struct Line {
    QString name;
    QString state;
    QString result;
};

// Takes a snapshot in row order, so index n is the nth file given to the panel. It reads the
// displayed text rather than the row's QueueState, which makes the wording part of what the tests
// hold fixed.
QList<Line> queue_lines(const RepairQueueList* list) {
    QList<Line> lines;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = list->topLevelItem(row);
        lines.append({item->text(RepairQueueList::name_column), item->text(RepairQueueList::state_column),
                      item->text(RepairQueueList::result_column)});
    }
    return lines;
}

// The copy the engine itself writes for `input`.
QByteArray engine_copy(const QString& input, const QString& scratch) {
    // The expected value for saved copies. Running the engine again on the same input shows that
    // the queue passes its bytes on unchanged, with no stored reference bytes that would go stale
    // when the engine changes.
    return panel_test::ask_engine(input, false, scratch).bytes;
}

// The name is relative to the samples folder and may include a subfolder. VR_SAMPLES_DIR has to be
// a string literal set at build time, because QStringLiteral takes nothing else.
QString sample(const char* name) { return QDir(QStringLiteral(VR_SAMPLES_DIR)).filePath(QString::fromLatin1(name)); }

QString damaged_recording(const QString& path) {
    return app_test::write_damaged_recording(QStringLiteral(VR_SAMPLES_DIR), path);
}

// A recording whose index was never written: the sample victim cut where
// its moov starts (the pair's victim keeps its index at the end).
QString write_lost_index_victim(const QString& path) {
    // This needs a sample whose index lies behind the media: with the index in front, the cut
    // below would take the media away too.
    QByteArray bytes = app_test::read_file(sample("reference_pairs/h264_baseline_aac_mono_victim.mp4"));
    // An MP4 box begins with a four-byte size and then its four-letter type, so the box starts
    // four bytes before the match. With "moov" found at offset 1000 the file is cut to 996 bytes,
    // and neither the size field nor the type is left over.
    const qsizetype moov = bytes.indexOf(QByteArray("moov", 4));
    // Covers both no match (-1) and a match too close to the start to have a size field before it.
    // The empty path that results is what a caller can test before going on.
    if (moov < 4) return {};
    bytes.truncate(moov - 4);
    return app_test::write_file(path, bytes);
}

}  // namespace

// Most tests here follow one path: build inputs in a subfolder of their own, hand them to a panel,
// press Repair, wait until it is idle, then compare the rows, the log, the result card and the
// files on disk. A slot ending in _data supplies the rows for the slot of the same name without
// the suffix. The tests share only the two temporary folders and the TMPDIR setting, and each uses
// folder names no other test uses, so they do not depend on the order they run in.
class RepairQueueTest : public QObject {
    Q_OBJECT

    QTemporaryDir files_;
    // Kept apart from files_ so that staging() sees only what a run leaves in the system's
    // temporary folder, without the tests' own inputs and copies mixed in.
    QTemporaryDir temp_root_;
    QByteArray saved_tmpdir_;

    // Only joins the paths; nothing is created. An absolute name comes back unchanged.
    QString file(const QString& name) const { return QDir(files_.path()).filePath(name); }
    // Empty after a run means that the work folders were removed, including when a file failed or
    // its planned name was taken.
    QStringList staging() const { return app_test::staging_folders(temp_root_.path()); }

    // The rows of one test reuse the same folder names, so leftovers must go first: a
    // clip_repaired.mp4 from the row before would push the next copy to "(2)". The name must be
    // relative and not empty, because file() gives back an absolute name as it is and the whole
    // temporary folder for an empty one, and the result is deleted with all it holds.
    void fresh_folder(const QString& name) {
        QDir(file(name)).removeRecursively();
        QDir().mkpath(file(name));
    }

private slots:
    // Qt Test calls this once before the first test, and a failed check here stops the whole run.
    // Both temporary folders were created with the object, before TMPDIR changes, so neither of
    // them lies inside temp_root_.
    void initTestCase() {
        QVERIFY(files_.isValid());
        QVERIFY(temp_root_.isValid());
        saved_tmpdir_ = qgetenv("TMPDIR");
        // Qt and the standard library look up TMPDIR on Unix when they need a temporary folder, so
        // this must be set before a panel or worker starts. The environment holds raw bytes, hence
        // the conversion to the file system's encoding.
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
    }

    void cleanupTestCase() { qputenv("TMPDIR", saved_tmpdir_); }

    // Where a queued file's copy goes: never onto anything that exists.
    void free_copy_path_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("folder");  // empty: beside the input
        // The last character tells what takes the name: "/" makes a folder, "@" makes a link to
        // nothing, and anything else is a plain file.
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");
        QTest::newRow("beside the input") << "in/clip.mp4" << "" << QStringList{} << "in/clip_repaired.mp4";
        QTest::newRow("into the folder") << "in/clip.mp4" << "out" << QStringList{} << "out/clip_repaired.mp4";
        // The plain name counts as the first copy, so numbering starts at 2. Here
        // clip_repaired.mp4 and clip_repaired (2).mp4 are both taken, which leaves (3).
        QTest::newRow("taken: the next free number")
            << "in/clip.mp4" << "out" << QStringList{"out/clip_repaired.mp4", "out/clip_repaired (2).mp4"}
            << "out/clip_repaired (3).mp4";
        QTest::newRow("a folder takes a name") << "in/clip.mp4" << "" << QStringList{"in/clip_repaired.mp4/"}
                                               << "in/clip_repaired (2).mp4";
        QTest::newRow("a dangling link takes a name") << "in/clip.mp4" << "" << QStringList{"in/clip_repaired.mp4@"}
                                                      << "in/clip_repaired (2).mp4";
        // With an extension the number goes before the dot; without one it simply ends the name.
        QTest::newRow("no extension") << "in/clip" << "out" << QStringList{"out/clip_repaired"}
                                      << "out/clip_repaired (2)";
    }

    // Recreates both folders, puts the input and the taken names in place, and asks for the path
    // once. Nothing is repaired here; only the choice of name is under test.
    void free_copy_path() {
        QFETCH(QString, input);
        QFETCH(QString, folder);
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);
        fresh_folder(QStringLiteral("in"));
        fresh_folder(QStringLiteral("out"));
        app_test::write_file(file(input), app_test::clean_video());
        for (const QString& name : taken) {
            if (name.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(file(name));
            } else if (name.endsWith(QLatin1Char('@'))) {
                // The target is never created, so an exists() check, which follows links, says the
                // name is free although the link occupies it. Choosing by exists() alone would
                // fail this row. chopped(1) takes the "@" marker off the name.
                QVERIFY(QFile::link(file(QStringLiteral("nowhere")), file(name.chopped(1))));
            } else {
                app_test::write_file(file(name), "taken");
            }
        }
        // An empty folder has to be passed on as an empty string. Sending it through file() would
        // turn it into the temporary folder itself, a real destination, and the "beside the input"
        // rows would no longer test that case.
        QCOMPARE(video_repair_ui::queue_copy_path(file(input), folder.isEmpty() ? QString() : file(folder)),
                 file(expected));
    }

    // Several files, dropped or on the command line, become the queue's
    // lines in their order; one file stays the single-file flow.
    void choosing_several_files_data() {
        QTest::addColumn<bool>("by_drop");
        QTest::newRow("dropped") << true;
        QTest::newRow("on the command line") << false;
    }

    void choosing_several_files() {
        QFETCH(bool, by_drop);
        fresh_folder(QStringLiteral("card"));
        // The names run against the alphabet, b before a, so a list that sorted its files would
        // fail the order check below.
        const QStringList inputs{app_test::write_file(file(QStringLiteral("card/b.mp4")), app_test::clean_video()),
                                 app_test::write_file(file(QStringLiteral("card/a.mov")), app_test::clean_video())};
        VideoRepairPanel panel;
        panel.resize(700, 700);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // Filled in beforehand so that the later check for an empty field proves it was cleared,
        // and not just that it started out empty.
        panel.out_path_input->setText(QStringLiteral("not a folder.mp4"));
        if (by_drop) {
            // The first file is dropped a second time at the end, three paths for two files. The
            // drop lands on the log, away from the rebuild offer, where a dropped file would be
            // taken as the reference.
            drop_files(panel, inputs + QStringList{inputs.first()}, panel.log->geometry().center());
        } else {
            // The list starts with the program's name, as a real argument list does, and that
            // entry must not turn into a queued file.
            video_repair_app::open_file_argument(panel, QStringList{QStringLiteral("video_repair_app")} + inputs);
        }

        QVERIFY(!panel.queue_list->isHidden());
        QCOMPARE(panel.queue_list->files(), inputs);  // in order, a repeat once
        const QList<Line> lines = queue_lines(panel.queue_list);
        QCOMPARE(lines[0].name, QStringLiteral("b.mp4"));
        QCOMPARE(lines[1].state, QStringLiteral("Waiting"));
        QVERIFY(panel.in_path_input->text().isEmpty());
        // The count is of the files listed, so the row that drops three paths still says 2.
        QCOMPARE(panel.in_path_input->placeholderText(),
                 QStringLiteral("2 files, listed below -- or type one file's path here"));
        QVERIFY(panel.out_path_input->text().isEmpty());  // a file name means nothing for several copies

        // Typing a path means that one file again.
        QTest::keyClicks(panel.in_path_input, inputs.first());
        QVERIFY(panel.queue_list->isHidden());
        QCOMPARE(panel.queue_list->topLevelItemCount(), 0);
        // Emitted by hand in place of Enter or leaving the field. The suggested output must then
        // belong to the typed file: b.mp4 gives b_repaired.mp4 in the same folder.
        panel.in_path_input->editingFinished();
        QCOMPARE(panel.out_path_input->text(), file(QStringLiteral("card/b_repaired.mp4")));
    }

    // One queue with every kind of ending: each line's state and result,
    // each copy holding the engine's bytes under its own name, no copy of
    // an intact file, the inputs untouched, one summary.
    void mixed_results_data() {
        QTest::addColumn<bool>("into_folder");
        QTest::newRow("beside each file") << false;
        QTest::newRow("into a chosen folder") << true;
    }

    // The inputs are ordered damaged, no index, gone, intact, and the checks on lines[0] to
    // lines[3] depend on that order. Both rows expect the same endings; only the folder of the
    // copies and the last sentence of the summary differ.
    void mixed_results() {
        QFETCH(bool, into_folder);
        fresh_folder(QStringLiteral("mixed"));
        fresh_folder(QStringLiteral("copies"));
        const QString damaged = damaged_recording(file(QStringLiteral("mixed/start.mp4")));
        const QString no_index = app_test::write_file(file(QStringLiteral("mixed/no_index.mp4")),
                                                      app_test::no_index_video());
        const QString gone = app_test::write_file(file(QStringLiteral("mixed/gone.mp4")), app_test::clean_video());
        const QString clean = app_test::write_file(file(QStringLiteral("mixed/clean.mov")), app_test::clean_video());
        const QStringList inputs{damaged, no_index, gone, clean};
        const QString folder = into_folder ? file(QStringLiteral("copies")) : file(QStringLiteral("mixed"));
        const QByteArray damaged_bytes = app_test::read_file(damaged);

        VideoRepairPanel panel;
        panel.use_inputs(inputs);
        if (into_folder) panel.out_path_input->setText(folder);
        // Removed only after use_inputs, because a file that was there when queued gets a
        // different sentence from one that never existed, which queue_tells_what_happened covers.
        QFile::remove(gone);  // taken away after it was queued
        // No message box may appear: a file that fails within a queue is reported in its row and
        // must not hold up the others.
        QVERIFY(press_answering(panel.repair_btn).isEmpty());
        QVERIFY(wait_until_idle(panel));

        const QList<Line> lines = queue_lines(panel.queue_list);
        const QString start_copy = QDir(folder).filePath(QStringLiteral("start_repaired.mp4"));
        // The check is run again on the saved copy to get the sentence the row should show. When
        // it gives no lines, the expected result ends right after the file name.
        const QStringList check_start = app_test::check_lines(start_copy);
        const bool checked = video_repair_ui::playback_check_built();
        // Without the playback check in the build a copy can be saved but not vouched for, so the
        // expected state depends on how the program was built.
        QCOMPARE(lines[0].state, checked ? QStringLiteral("Repaired") : QStringLiteral("Repaired, not checked"));
        QCOMPARE(lines[0].result, QStringLiteral("Saved as start_repaired.mp4") +
                                      (check_start.isEmpty() ? QString() : QStringLiteral(" -- ") + check_start[0]));
        QCOMPARE(lines[1].state, QStringLiteral("Not repaired"));
        QCOMPARE(lines[1].result,
                 QStringLiteral("The index is missing -- open this file on its own to rebuild it from a healthy "
                                "recording."));
        QCOMPARE(lines[2].state, QStringLiteral("Error"));
        QCOMPARE(lines[2].result,
                 QStringLiteral("%1 is no longer there -- it was moved or deleted after it was added to the list.")
                     .arg(QDir::toNativeSeparators(gone)));
        QCOMPARE(lines[3].state, QStringLiteral("Nothing to repair"));
        QVERIFY2(lines[3].result.startsWith(QStringLiteral("Already intact -- no copy saved")), qPrintable(lines[3].result));

        QCOMPARE(app_test::read_file(start_copy), engine_copy(damaged, files_.path()));
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("clean_repaired.mov"))));
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("no_index_repaired.mp4"))));
        QCOMPARE(app_test::read_file(damaged), damaged_bytes);
        QCOMPARE(app_test::read_file(no_index), app_test::no_index_video());
        QVERIFY(staging().isEmpty());

        const QStringList log = app_test::log_lines(panel.log);
        // One file for each count: start.mp4 repaired, no_index.mp4 not repairable, gone.mp4 an
        // error, clean.mov intact.
        QCOMPARE(log.last(), QStringLiteral("1 repaired, 1 could not be repaired, 1 error, 1 already intact"));
        // The separator stands between runs, so three started files give two of them. The file
        // that was gone fails before it starts and adds none.
        QCOMPARE(log.count(QString::fromLatin1(video_repair_ui::RUN_SEPARATOR)), 2);  // three files started
        QCOMPARE(panel.result_card->tone(), QStringLiteral("failure"));
        // The two are the file without an index and the one that was gone. The intact file does
        // not count as a failure although it has no copy either.
        QCOMPARE(panel.result_card->headline->text(), QStringLiteral("2 of 4 files could not be repaired"));
        const QString summary = QStringLiteral("1 repaired, 1 could not be repaired, 1 error, 1 already intact.");
        QCOMPARE(panel.result_card->detail->text(),
                 into_folder ? summary + QStringLiteral(" The copies are in %1.").arg(QDir::toNativeSeparators(folder))
                             : summary + QStringLiteral(" Each copy is beside its file."));
        QVERIFY(!panel.result_card->open_folder_btn->isHidden());
        QVERIFY(panel.result_card->reference_row->isHidden());  // a rebuild is offered for one file at a time
    }

    // Copies never replace anything: not a file already in the folder, not
    // each other's, not another input named like a copy.
    void name_clash() {
        // Traced through: the older copy holds clip_repaired.mp4 and the third input holds
        // clip_repaired (2).mp4, so the first file gets (3). That copy is on disk when the second
        // file starts, which therefore gets (4).
        fresh_folder(QStringLiteral("clash"));
        fresh_folder(QStringLiteral("into"));
        const QString first = damaged_recording(file(QStringLiteral("clash/a/clip.mp4")));
        const QString second = app_test::write_file(file(QStringLiteral("clash/b/clip.mp4")), app_test::damaged_start_video());
        const QString older = app_test::write_file(file(QStringLiteral("into/clip_repaired.mp4")), "an older copy");
        const QString named_like_a_copy = damaged_recording(file(QStringLiteral("into/clip_repaired (2).mp4")));
        const QByteArray named_bytes = app_test::read_file(named_like_a_copy);

        VideoRepairPanel panel;
        panel.use_inputs({first, second, named_like_a_copy});
        panel.out_path_input->setText(file(QStringLiteral("into")));
        press_answering(panel.repair_btn);
        QVERIFY(wait_until_idle(panel));

        QCOMPARE(app_test::read_file(older), QByteArray("an older copy"));
        QCOMPARE(app_test::read_file(named_like_a_copy), named_bytes);
        QCOMPARE(app_test::read_file(file(QStringLiteral("into/clip_repaired (3).mp4"))), engine_copy(first, files_.path()));
        QCOMPARE(app_test::read_file(file(QStringLiteral("into/clip_repaired (4).mp4"))),
                 engine_copy(second, files_.path()));
        // The suffix is added to the whole base name, even when that name already looks like a
        // numbered copy, so this file meets no clash and needs no number.
        QCOMPARE(app_test::read_file(file(QStringLiteral("into/clip_repaired (2)_repaired.mp4"))),
                 engine_copy(named_like_a_copy, files_.path()));
        const QList<Line> lines = queue_lines(panel.queue_list);
        QVERIFY2(lines[1].result.startsWith(QStringLiteral("Saved as clip_repaired (4).mp4")), qPrintable(lines[1].result));
        // With the check built in, one of the three copies is doubted and the headline counts it.
        // Without the check no copy can be doubted, so all three count as repaired and the
        // headline says they were not checked.
        QCOMPARE(panel.result_card->headline->text(), video_repair_ui::playback_check_built()
                                                          ? QStringLiteral("1 of 3 copies may not play")
                                                          : QStringLiteral("All 3 files repaired -- not checked for playback"));
    }

    // The queue picks each copy's free name as the file starts; a file that
    // another program puts at that name while the repair runs stays as it
    // is, and the copy takes the next free name.
    void commit_never_replaces_a_file_that_appeared() {
        fresh_folder(QStringLiteral("race"));
        const QStringList inputs{damaged_recording(file(QStringLiteral("race/one.mp4"))),
                                 damaged_recording(file(QStringLiteral("race/two.mp4")))};
        const QByteArray someone_elses("another program's file");
        VideoRepairPanel panel;
        panel.use_inputs(inputs);
        QStringList planted;
        // Queued behind the start of each file, so it runs once the file's
        // worker is on its way and before its result arrives.
        connect(panel.queue_list->model(), &QAbstractItemModel::dataChanged, &panel, [&] {
            for (int row = 0; row < panel.queue_list->topLevelItemCount(); ++row) {
                if (panel.queue_list->state(row) != QueueState::repairing) continue;
                // The report names the copy's path chosen for the file in progress, so the test
                // occupies exactly the name the queue is about to use rather than one it worked
                // out itself.
                const QString target = panel.report().destination;
                // A row can report several changes while it is being repaired. Taking each target
                // once keeps one entry per file, which the comparison of the whole list below
                // needs.
                if (planted.contains(target) || target.isEmpty()) continue;
                planted << target;
                app_test::write_file(target, someone_elses);
            }
        }, Qt::QueuedConnection);
        press_answering(panel.repair_btn);
        QVERIFY(wait_until_idle(panel));

        // Checked first, because the loop after it would pass without testing anything if no file
        // had been planted. It also shows that both files were tried under their plain names, in
        // queue order.
        QCOMPARE(planted, QStringList({file(QStringLiteral("race/one_repaired.mp4")), file(QStringLiteral("race/two_repaired.mp4"))}));
        for (const QString& path : planted) QCOMPARE(app_test::read_file(path), someone_elses);
        // The plain name was free when the file started and taken when the copy was ready, so the
        // copy had to move on to (2) at the moment of saving.
        QCOMPARE(app_test::read_file(file(QStringLiteral("race/one_repaired (2).mp4"))), engine_copy(inputs[0], files_.path()));
        QCOMPARE(app_test::read_file(file(QStringLiteral("race/two_repaired (2).mp4"))), engine_copy(inputs[1], files_.path()));
        const QList<Line> lines = queue_lines(panel.queue_list);
        QVERIFY2(lines[0].result.startsWith(QStringLiteral("Saved as one_repaired (2).mp4")), qPrintable(lines[0].result));
        QVERIFY(staging().isEmpty());
    }

    // Cancel while the second file runs: the first stays saved, the second
    // and the third are not written, and the queue can be run again.
    void cancel_mid_queue() {
        fresh_folder(QStringLiteral("stop"));
        QStringList inputs;
        for (const char* name : {"one.mp4", "two.mp4", "three.mp4"}) {
            inputs << damaged_recording(file(QStringLiteral("stop/") + QString::fromLatin1(name)));
        }
        VideoRepairPanel panel;
        panel.use_inputs(inputs);
        // Posted when the second line starts, so it arrives before that
        // file's result can.
        connect(panel.queue_list->model(), &QAbstractItemModel::dataChanged, &panel, [&] {
            // Row 1 is the second file. The lambda is called for changes in any row, so the state
            // test keeps the first file's changes from cancelling too early.
            if (panel.queue_list->state(1) == QueueState::repairing) panel.cancel_btn->click();
        }, Qt::QueuedConnection);
        press_answering(panel.repair_btn);
        QVERIFY(wait_until_idle(panel));

        const QList<Line> lines = queue_lines(panel.queue_list);
        QCOMPARE(lines[0].state, video_repair_ui::playback_check_built() ? QStringLiteral("Repaired")
                                                                         : QStringLiteral("Repaired, not checked"));
        // Two kinds of cancelled row: this file was under way and its work is thrown away, while
        // the third never began. The state is the same and the result text tells them apart.
        QCOMPARE(lines[1].state, QStringLiteral("Cancelled"));
        QCOMPARE(lines[1].result, QStringLiteral("Nothing was saved"));
        QCOMPARE(lines[2].state, QStringLiteral("Cancelled"));
        QCOMPARE(lines[2].result, QStringLiteral("Not started"));
        QVERIFY(QFileInfo::exists(file(QStringLiteral("stop/one_repaired.mp4"))));
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("stop/two_repaired.mp4"))));
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("stop/three_repaired.mp4"))));
        const QStringList log = app_test::log_lines(panel.log);
        // The log ends with the cancelled file's line, a blank line and the totals. Both the
        // stopped file and the one never started are in the 2 cancelled.
        QCOMPARE(log.mid(log.size() - 3), QStringList({QString::fromUtf8(video_repair_ui::CANCELLED_LINE), QString(),
                                                       QStringLiteral("1 repaired, 0 could not be repaired, 0 errors, "
                                                                      "2 cancelled")}));
        QCOMPARE(panel.result_card->headline->text(), QStringLiteral("Stopped -- the file in progress was not saved"));
        QCOMPARE(panel.result_card->tone(), QStringLiteral("neutral"));
        QVERIFY(panel.cancel_btn->isHidden());
        QVERIFY(panel.in_path_input->isEnabled());
    }

    // What the queue says of each file it cannot take, in a user's words,
    // and the folder for the copies, made when it does not exist yet (as
    // the command line makes its --output-dir), refused when it is a file.
    void queue_tells_what_happened_data() {
        // The case name selects what the second file is; the first can always be repaired. "{d}"
        // stands for the temporary folder, whose path differs from run to run.
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("warning");   // a message at the press
        QTest::addColumn<QString>("result");    // the second line's result
        QTest::newRow("a file that never was")
            << "missing" << "" << ""
            << "There is no file at {d}/tell/missing.mp4. Check the name and the folder, or choose the file with "
               "Browse...";
        QTest::newRow("an empty file")
            << "empty" << "" << ""
            << "{d}/tell/empty.mp4 is empty (0 bytes) -- there is no video in it to repair. If it came from a camera "
               "or a memory card, copy it from there again.";
        QTest::newRow("a folder for the copies that does not exist yet is made")
            << "new folder" << "{d}/tell/new/copies" << "" << "";
        QTest::newRow("a file named as the folder for the copies")
            << "file as folder" << "{d}/tell/plain.mp4"
            << "{d}/tell/plain.mp4 is a file, not a folder -- choose the folder for the repaired copies, or leave "
               "the field empty to save each copy beside its file."
            << "";
    }

    void queue_tells_what_happened() {
        QFETCH(QString, case_name);
        QFETCH(QString, output);
        QFETCH(QString, warning);
        QFETCH(QString, result);
        fresh_folder(QStringLiteral("tell"));
        // Takes the text by value, since replace() changes the string it is called on, and the
        // fetched strings are still used afterwards.
        const auto fill = [&](QString text) { return text.replace(QStringLiteral("{d}"), files_.path()); };
        const QString first = damaged_recording(file(QStringLiteral("tell/first.mp4")));
        app_test::write_file(file(QStringLiteral("tell/plain.mp4")), "a file");
        QString second = damaged_recording(file(QStringLiteral("tell/second.mp4")));
        // The second file starts as a repairable recording and is swapped only in the two rows
        // about a bad input. The rows about the output folder thus have nothing else that could
        // fail.
        if (case_name == QStringLiteral("missing")) second = file(QStringLiteral("tell/missing.mp4"));
        if (case_name == QStringLiteral("empty")) second = app_test::write_file(file(QStringLiteral("tell/empty.mp4")), QByteArray());

        VideoRepairPanel panel;
        // As a file manager passes them on the command line.
        video_repair_app::open_file_argument(panel, {QStringLiteral("video_repair_app"), first, second});
        // Must follow open_file_argument, because taking several files empties this field, as
        // choosing_several_files checks. Set earlier, the folder would be lost and the copies
        // would go beside their files.
        panel.out_path_input->setText(fill(output));
        QCOMPARE(press_answering(panel.repair_btn), fill(warning));
        QVERIFY(wait_until_idle(panel));
        // A bad output folder is refused before anything starts: there is no worker and the rows
        // still wait, so the user can correct the field and press again. There are no results to
        // compare in this case.
        if (!warning.isEmpty()) {
            QVERIFY(panel.worker == nullptr);
            QCOMPARE(queue_lines(panel.queue_list)[0].state, QStringLiteral("Waiting"));
            return;
        }
        const QList<Line> lines = queue_lines(panel.queue_list);
        if (!result.isEmpty()) {
            QCOMPARE(lines[1].state, QStringLiteral("Error"));
            QCOMPARE(lines[1].result, fill(result));
            // The log has to carry the same sentence as the row, so that a user reading either one
            // learns the same.
            QVERIFY(app_test::log_lines(panel.log).contains(QStringLiteral("ERROR: ") + fill(result)));
        } else {
            const QString folder = fill(output);
            QVERIFY(QFileInfo(folder).isDir());
            QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("first_repaired.mp4"))));
            QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("second_repaired.mp4"))));
        }
    }

    // A long result shows whole, wrapped over the lines its row needs, and
    // its tooltip wraps too instead of running across the screen; a long
    // name is shortened in its middle.
    void queue_results_show_whole() {
        fresh_folder(QStringLiteral("whole"));
        // The name, 124 characters with its extension, also appears in the "Saved as" result, so
        // this one file strains both the name column and the wrapping of the result.
        const QString long_name = QString(120, QLatin1Char('n')) + QStringLiteral(".mp4");
        const QStringList inputs{damaged_recording(file(QStringLiteral("whole/") + long_name)),
                                 app_test::write_file(file(QStringLiteral("whole/no_index.mp4")), app_test::no_index_video())};
        panel_test::PanelWindow window(QSize(700, 700));
        QMainWindow& main = window.main;
        VideoRepairPanel* panel = window.panel;
        panel->use_inputs(inputs);
        press_answering(panel->repair_btn);
        QVERIFY(wait_until_idle(*panel));
        // Lets pending layout events run before anything is measured; otherwise the rows could
        // still have the heights they had before the results came in.
        QCoreApplication::processEvents();

        RepairQueueList* list = panel->queue_list;
        const int column = RepairQueueList::result_column;
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = list->topLevelItem(row);
            // visualItemRect covers the whole row, so it is cut down to the horizontal span of the
            // result column. The very large height leaves the row's own height as the limit.
            const QRect cell = list->visualItemRect(item).intersected(
                QRect(list->header()->sectionViewportPosition(column), 0, list->header()->sectionSize(column), 100000));
            // Measures the same text with the same font, wrapped at words in a width a little
            // narrower than the cell. The row is high enough if this height fits into it.
            const QRect needed = list->fontMetrics().boundingRect(QRect(0, 0, cell.width() - 8, 100000),
                                                                  Qt::TextWordWrap, item->text(column));
            QVERIFY2(needed.height() <= cell.height(), qPrintable(QStringLiteral("row %1: %2 px of text in %3 px")
                                                                     .arg(row).arg(needed.height()).arg(cell.height())));
            // Guards the test itself: the first row's text must need more than one line, or the
            // height check would prove nothing about wrapping. The second row may fit on one.
            QVERIFY(needed.height() > list->fontMetrics().height() || row == 1);
            const QString tooltip = item->toolTip(column);
            // Qt wraps a tooltip only when it is rich text, hence the paragraph tag; pre-wrap
            // keeps the line breaks the text already has. Being HTML, the text inside has to be
            // escaped, so the next check looks for its escaped form.
            QVERIFY2(tooltip.startsWith(QStringLiteral("<p style='white-space:pre-wrap'>")), qPrintable(tooltip));
            QVERIFY(tooltip.contains(item->text(column).toHtmlEscaped()));
        }
        QVERIFY(list->header()->sectionSize(RepairQueueList::name_column) < list->viewport()->width() / 2);
        QCOMPARE(list->textElideMode(), Qt::ElideMiddle);
        // A long name or result must not push up the window's minimum width, or a user could not
        // make the window narrow again.
        QVERIFY(main.minimumSizeHint().width() <= 700);
    }

    // The check runs on the worker's thread after a copy was written, once,
    // and only then; its line is the library's sentence.
    void check_on_the_worker_thread_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("checks");
        QTest::addColumn<QString>("starts_with");
        // This row gives a real path, while "clean" and "no_index" are keywords that the test
        // replaces with files it writes.
        QTest::newRow("a real recording: plays") << sample("moov_at_end.mp4") << 1 << "The repaired copy plays: ";
        QTest::newRow("no media at all: a warning") << "clean" << 1 << "Warning: ";
        QTest::newRow("not repaired: no check") << "no_index" << 0 << "";
    }

    void check_on_the_worker_thread() {
        if (!video_repair_ui::playback_check_built()) QSKIP("built without the playback check");
        QFETCH(QString, input);
        QFETCH(int, checks);
        QFETCH(QString, starts_with);
        if (input == QStringLiteral("clean"))
            input = app_test::write_file(file(QStringLiteral("check/clean.mp4")), app_test::clean_video());
        if (input == QStringLiteral("no_index"))
            input = app_test::write_file(file(QStringLiteral("check/no_index.mp4")), app_test::no_index_video());
        const QString staged = file(QStringLiteral("check/staged.mp4"));
        // The rows share this path. A copy left by an earlier row must not be there when the
        // check's lines are compared at the end.
        QFile::remove(staged);

        VideoRepairWorker worker(input, staged);
        QStringList lines;
        QList<QThread*> threads;
        // The direct connection makes the lambda run on the thread that emits the signal. The
        // default would deliver it on the test's thread, because that is where this object lives,
        // and the recorded thread would say nothing about where the check ran.
        connect(&worker, &VideoRepairWorker::copy_checked, this, [&](const video_repair_ui::CopyCheck& check) {
            lines.append(check.line);
            threads.append(QThread::currentThread());
        }, Qt::DirectConnection);
        bool ended = false;
        connect(&worker, &VideoRepairWorker::finished_ok, this, [&] { ended = true; });
        worker.start();
        // Waits for both the result signal, which arrives through this thread's event loop, and
        // the end of the thread. Only then can lines and threads, filled from the worker's thread,
        // be read without a race, and the local worker be destroyed. The row that repairs nothing
        // must deliver finished_ok as well.
        QVERIFY(QTest::qWaitFor([&] { return ended && worker.isFinished(); }, TIMEOUT_MS));

        QCOMPARE(lines.size(), checks);
        if (checks == 0) return;
        QVERIFY2(lines[0].startsWith(starts_with), qPrintable(lines[0]));
        QCOMPARE(lines, app_test::check_lines(staged));
        QVERIFY(threads[0] != QThread::currentThread());
    }

    // A recording whose index was never written: the offer, a healthy clip
    // (or a folder of the camera's recordings, where the engine chooses the
    // one that fits) dropped onto it, the rebuild with the two paths as they
    // were, the copy saved and what was recovered named.
    void rebuild_from_a_dropped_reference_data() {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a recording") << false;
        QTest::newRow("a folder of recordings") << true;
    }

    void rebuild_from_a_dropped_reference() {
        QFETCH(bool, folder);
        fresh_folder(QStringLiteral("rebuild"));
        const QString victim = write_lost_index_victim(file(QStringLiteral("rebuild/broken.mp4")));
        QVERIFY(!victim.isEmpty());
        const QByteArray victim_bytes = app_test::read_file(victim);
        const QString reference = sample("reference_pairs/h264_baseline_aac_mono_reference.mp4");
        const QString output = file(QStringLiteral("rebuild/broken_repaired.mp4"));
        QString dropped = reference;
        if (folder) {
            fresh_folder(QStringLiteral("rebuild/camera"));
            dropped = file(QStringLiteral("rebuild/camera"));
            // The folder row needs a real choice: one clip belongs to the victim's pair, the other
            // comes from an HEVC pair. The log check for clip1.mp4 further down shows which one
            // was taken.
            QVERIFY(QFile::copy(reference, dropped + "/clip1.mp4"));
            QVERIFY(QFile::copy(sample("reference_pairs/hevc_aac_reference.mp4"), dropped + "/other_camera.mp4"));
        }

        // What the engine itself recovers.
        video_repair::RepairOptions options;
        // The engine is given the matching recording itself, in the folder row too. A rebuild from
        // the folder must therefore recover exactly what naming the right clip would have.
        options.reference = video_repair_ui::to_fs_path(reference);
        const video_repair::RepairResult expected = video_repair::repair(
            video_repair_ui::to_fs_path(victim), video_repair_ui::to_fs_path(file(QStringLiteral("engine.mp4"))),
            options);
        QVERIFY(expected.index_rebuilt);
        QVERIFY(expected.recovered.has_value());
        QFile::remove(file(QStringLiteral("engine.mp4")));

        VideoRepairPanel panel;
        panel.resize(700, 700);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.use_input(victim);
        // A plain repair has to fail first: the offer to rebuild appears on the result card of a
        // file found to have no index.
        press_answering(panel.repair_btn);
        QVERIFY(wait_until_idle(panel));
        QCOMPARE(panel.result_card->detail->text(), QString::fromUtf8(video_repair_ui::INDEX_LOST_DETAIL));
        QVERIFY(panel.log->toPlainText().contains(QStringLiteral(
            "A healthy recording from the same camera or app (any clip made with the same settings) can rebuild it")));
        QVERIFY(!panel.result_card->reference_row->isHidden());

        // Dropped onto the offer it is the reference; the input stays.
        const QPoint on_offer = panel.result_card->reference_row->mapTo(&panel, panel.result_card->reference_row->rect().center());
        drop_files(panel, {dropped}, on_offer);
        QCOMPARE(panel.result_card->reference_path_input->text(), dropped);
        QCOMPARE(panel.in_path_input->text(), victim);

        QVERIFY(press_answering(panel.result_card->rebuild_btn).isEmpty());
        QVERIFY(!panel.cancel_btn->isHidden());
        // The worker is given the path as it was dropped, for a folder the folder itself. Picking
        // a clip out of it is left to the engine.
        QCOMPARE(panel.worker->reference, std::optional<QString>(dropped));
        QVERIFY(wait_until_idle(panel));
        if (folder) QVERIFY(panel.log->toPlainText().contains(QStringLiteral("Chose the reference recording 'clip1.mp4'")));

        // Built from the engine's own counts, with the seconds at one decimal, so 12.34 would read
        // 12.3.
        const QString recovered =
            QStringLiteral("Rebuilt the index: %1 video frames and %2 audio frames, %3 s of the recording.")
                .arg(expected.recovered->video_frames)
                .arg(expected.recovered->audio_frames)
                .arg(expected.recovered->seconds, 0, 'f', 1);
        // Green only because the check says the rebuilt copy plays.
        const app_test::CardSeen card = app_test::saved_card(output, true, recovered);
        panel_test::check_card(panel, card.tone, card.headline, card.detail);
        if (video_repair_ui::playback_check_built()) QCOMPARE(card.headline, QStringLiteral("Index rebuilt -- the copy plays"));
        QVERIFY(panel.log->toPlainText().contains(
            QStringLiteral("Rebuilding the index of %1 from %2 ...").arg(victim, dropped)));
        QCOMPARE(app_test::read_file(victim), victim_bytes);
        QVERIFY(panel.result_card->reference_row->isHidden());
        QVERIFY(!panel.result_card->play_btn->isHidden());
    }

    // What the rebuild offer refuses before it starts, and a reference the
    // engine turns away: the offer stays for another try, nothing is saved.
    void rebuild_refusals_data() {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("warning");  // empty: the rebuild runs and fails
        QTest::newRow("none given") << "" << "Select a healthy recording from the same camera or app to rebuild "
                                             "the index from.";
        // A folder is the user's recordings: here none fits, as the engine says.
        QTest::newRow("a folder without a fitting recording") << "{d}" << "";
        QTest::newRow("the damaged file itself") << "{victim}"
                                                 << "The healthy recording must be another file than the damaged one.";
        QTest::newRow("not a video") << "{d}/notes.mp4" << "";
    }

    void rebuild_refusals() {
        QFETCH(QString, reference);
        QFETCH(QString, warning);
        fresh_folder(QStringLiteral("refusals"));
        const QString d = file(QStringLiteral("refusals"));
        const QString victim = write_lost_index_victim(file(QStringLiteral("refusals/broken.mp4")));
        app_test::write_file(file(QStringLiteral("refusals/notes.mp4")), "just some words, not a recording");
        // Fills the placeholders in both strings in place, through pointers, because the paths
        // exist only once the test is running.
        for (QString* text : {&reference, &warning}) {
            text->replace(QStringLiteral("{victim}"), victim);
            text->replace(QStringLiteral("{d}"), d);
        }

        VideoRepairPanel panel;
        panel.use_input(victim);
        press_answering(panel.repair_btn);
        QVERIFY(wait_until_idle(panel));
        panel.result_card->reference_path_input->setText(reference);
        // Kept to show that a rebuild refused at the press adds nothing to the log, as no run was
        // started.
        const QStringList log_before = app_test::log_lines(panel.log);
        // For the rows with an empty warning this requires that no box appears; those rebuilds
        // start, and the engine turns the reference down.
        QCOMPARE(press_answering(panel.result_card->rebuild_btn), warning);
        QVERIFY(wait_until_idle(panel));

        QVERIFY(!QFileInfo::exists(file(QStringLiteral("refusals/broken_repaired.mp4"))));
        QVERIFY(!panel.result_card->reference_row->isHidden());
        QCOMPARE(panel.result_card->reference_path_input->text(), reference);
        if (!warning.isEmpty()) {
            QCOMPARE(app_test::log_lines(panel.log), log_before);
            return;
        }
        // The engine's own reason, where the user reads it.
        video_repair::RepairOptions options;
        // Asks the engine directly with the same victim and reference, so that the card can be
        // compared with its first note without repeating the engine's wording here.
        options.reference = video_repair_ui::to_fs_path(reference);
        const video_repair::RepairResult refused = video_repair::repair(
            video_repair_ui::to_fs_path(victim), video_repair_ui::to_fs_path(file(QStringLiteral("refusals/engine.mp4"))),
            options);
        QVERIFY(!refused.repaired && !refused.notes.empty());
        // Only the last part of the reference's path is shown: notes.mp4 for the file, refusals
        // for the folder row. Both strings go into one arg() call, so a percent sign in the
        // engine's note is not taken for a placeholder.
        panel_test::check_card(panel, QStringLiteral("failure"), QStringLiteral("Could not rebuild the index"),
                               QStringLiteral("The rebuild from %1 did not succeed: %2\nAnother healthy recording "
                                              "from the same camera or app may work:")
                                   .arg(QFileInfo(reference).fileName(), QString::fromStdString(refused.notes.front())));
        // A later Repair is a plain repair again.
        press_answering(panel.repair_btn);
        QVERIFY(wait_until_idle(panel));
        // The reference belongs to a single rebuild. If it carried over, pressing Repair would
        // rebuild again from a recording that has just been refused.
        QVERIFY(!panel.worker->reference.has_value());
    }
};

// Supplies main() with the application object that widgets need and runs the slots above. The
// class is defined in a .cpp file, so the moc output has to be included after it for Q_OBJECT to
// link.
QTEST_MAIN(RepairQueueTest)
#include "test_repair_queue.moc"
