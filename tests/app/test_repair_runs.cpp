// Runs of the repair panel through its worker, as a user makes them: the
// log's lines, the copy at its destination, the result card's headline for
// each way a run ends, a session of several runs, a save that fails, a file
// at the destination, errors, and the worker alone. Real widgets under the
// offscreen platform, real files in temporary folders, the real engine and
// the real playback check.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/open_externally.h"
#include "app/temp_folders.h"
#include "panel_test_support.h"

using app_test::ModalCatcher;
using panel_test::ask_engine;
using panel_test::EngineAnswer;
using panel_test::note_lines;
using video_repair_ui::ExistingFileChoice;
using video_repair_ui::VideoRepairPanel;
using video_repair_ui::VideoRepairWorker;
namespace fs = std::filesystem;

namespace {

// Only the worker test waits on a thread directly; the panel tests wait through
// panel_test::wait_until_idle. Taking the limit from there keeps both on the same patience.
constexpr int TIMEOUT_MS = panel_test::RUN_TIMEOUT_MS;

// A socket exists but cannot be opened for reading: the engine raises an
// error for it.
struct Socket {
    // -1 means there is no socket. The destructor then closes nothing, and engine_error() checks
    // the value before it relies on the file being there.
    int fd = -1;
    // Any file of that name is removed first, because bind() fails on a path that exists. There is
    // no listen(): bind() alone creates the entry in the folder, and opening that entry like a
    // file fails.
    explicit Socket(const QString& path) {
        QFile::remove(path);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroing the whole structure matters for the path. The copy below takes at most one byte
        // less than sun_path holds, so a zero byte is left to end the string.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(),
                    std::min<std::size_t>(sizeof(address.sun_path) - 1, static_cast<std::size_t>(encoded.size())));
        // On failure the descriptor is closed here and marked as gone, so that the destructor does
        // not close the same number a second time.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // This closes the descriptor but leaves the entry in the folder. Whoever made the socket
    // removes the file: engine_error() does so at its end, and the headline test clears its whole
    // folder before each row.
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Gives the text of the exception the engine raises, or an empty string if it raises none. A
// caller that needs an error has to check for the empty string itself, or it compares against
// nothing.
QString engine_error_for(const QString& input, const QString& scratch) {
    try {
        ask_engine(input, false, scratch);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

}  // namespace

// Qt Test runs the slots and their data rows one after another on a single object, so the two
// folders are shared by them all. Files in files_ stay from row to row; a test that needs a free
// destination must remove old copies itself. Staging folders are cleared by cleanup() after each
// row, which is what lets a test demand that none, or exactly one, be there.
class RepairRunsTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_root_;  // the system's folder for temporary files, for this test
    QTemporaryDir files_;      // inputs and destinations
    // Needed because the "cd:" row of successful_repair() changes the working directory of the
    // whole process.
    QString saved_cwd_;
    QByteArray saved_tmpdir_;

    // Builds an absolute path below files_ and creates nothing. Names with a folder part, such as
    // "ok/clip.mp4", are allowed.
    QString file(const QString& name) const { return QDir(files_.path()).filePath(name); }
    // Looks in temp_root_ itself and not in whatever TMPDIR says at the moment, so the answer
    // holds even in a test that points TMPDIR elsewhere. Users of the list join each entry to
    // temp_root_.
    QStringList staging() const { return app_test::staging_folders(temp_root_.path()); }
    // The rows of a data table name the folder as "{d}", and the body puts the real one in. With
    // files_ at /tmp/x, "{d}/ok/folder" becomes "/tmp/x/ok/folder". Text without "{d}" comes back
    // as it was, so the empty destination of the "cancel" row stays empty.
    QString fill(QString text) const { return text.replace(QStringLiteral("{d}"), files_.path()); }
    // The files in the staging folders, however many there are.
    QStringList staged_files() const {
        QStringList found;
        for (const QString& folder : staging()) {
            const QDir dir(QDir(temp_root_.path()).filePath(folder));
            // Hidden files are counted too, so a leftover whose name starts with a dot cannot slip
            // past the checks for an empty staging folder. Folders inside a staging folder are not
            // listed.
            for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) found << dir.filePath(name);
        }
        return found;
    }

private slots:
    // Runs once before the tests. Both QTemporaryDir members already exist at this point, so they
    // were made in the system's usual place; only what is made from here on goes to temp_root_.
    void initTestCase() {
        QVERIFY(temp_root_.isValid() && files_.isValid());
        saved_tmpdir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
        // Makes sure Qt follows the variable. If it did not, staging folders would be made
        // elsewhere, staging() would find none, and the checks that nothing is left over would
        // pass without testing anything.
        QCOMPARE(QDir::tempPath(), temp_root_.path());
        saved_cwd_ = QDir::currentPath();
        // This intact clip is shared: the worker test uses it as input, and the failed-save test
        // uses it as the "another file" the user turns to. Neither may change it.
        QVERIFY(!app_test::write_file(file(QStringLiteral("clip.mp4")), app_test::clean_video()).isEmpty());
    }

    void cleanupTestCase() { qputenv("TMPDIR", saved_tmpdir_); }

    // Qt Test calls this after each row, also after one that failed, so the working directory and
    // TMPDIR are put back even when a test stops half way. The leftover staging folders must go as
    // well: one kept by an intact row or by a destroyed panel would spoil the next row's count.
    void cleanup() {
        QDir::setCurrent(saved_cwd_);
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
        for (const QString& folder : staging()) QDir(QDir(temp_root_.path()).filePath(folder)).removeRecursively();
    }

    // The headline says what is true of the run: a copy that plays, a copy
    // that may not (with the check's reason), nothing to repair (and no copy
    // unless asked for), nothing repaired. Green only where the check says
    // the copy plays.
    void headline_tells_what_is_true_data() {
        QTest::addColumn<QString>("fixture");
        // With "saved" the expected card is taken from app_test::saved_card() on the written copy,
        // and the two text columns are not read. With other values the tone is compared as it
        // stands.
        QTest::addColumn<QString>("tone");      // "saved": as the check of the saved copy decides
        QTest::addColumn<QString>("headline");  // empty with "saved"
        // Words in braces are filled in by the body: {streams} and {problem} from the playback
        // check, {first note} and {error} from the engine. That way the rows do not repeat wording
        // that belongs to those two.
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("copy_written");
        QTest::newRow("a real recording with a damaged start: repaired, and it plays")
            << "damaged recording" << "saved" << "" << "" << true;
        QTest::newRow("a damaged start with no media behind it: repaired, but may not play")
            << "damaged synthetic" << "saved" << "" << "" << true;
        QTest::newRow("an intact recording: nothing to repair, no copy")
            << "intact recording" << "neutral" << "Nothing to repair -- the file is already intact"
            << "Its box structure already looks valid, and it plays: {streams}. No copy was saved." << false;
        QTest::newRow("an intact file that may not play: nothing to repair, the reason")
            << "intact synthetic" << "doubt" << "Nothing to repair -- but the file may not play"
            << "Its box structure already looks valid, so this tool has nothing to change -- but the check found "
               "that {problem}. No copy was saved."
            << false;
        QTest::newRow("no index: not repaired") << "no index" << "failure" << "Could not repair this file"
                                                << QString::fromUtf8(video_repair_ui::INDEX_LOST_DETAIL) << false;
        QTest::newRow("nothing recognisable: not repaired, the engine's reason")
            << "noise" << "failure" << "Could not repair this file" << "{first note}" << false;
        QTest::newRow("an error: not repaired, the error") << "socket" << "failure" << "Could not repair this file"
                                                           << "{error}" << false;
    }

    // The expectations come from asking the engine and the playback check directly, before the
    // panel runs. The panel then repairs the same input, and its card, its offers, the destination
    // and the staging folder are compared with those answers. The intact rows go on to press the
    // button that saves the copy anyway.
    void headline_tells_what_is_true() {
        QFETCH(QString, fixture);
        QFETCH(QString, tone);
        QFETCH(QString, headline);
        QFETCH(QString, detail);
        QFETCH(bool, copy_written);
        const QString input = file(QStringLiteral("truth/input.mp4"));
        // Each row uses the same input and output names. A copy left by the row before would make
        // the panel ask about an existing file, so the folder starts empty.
        QDir(file(QStringLiteral("truth"))).removeRecursively();
        QDir().mkpath(file(QStringLiteral("truth")));
        std::optional<Socket> socket;
        if (fixture == QStringLiteral("damaged recording")) app_test::write_damaged_recording(QStringLiteral(VR_SAMPLES_DIR), input);
        if (fixture == QStringLiteral("damaged synthetic")) app_test::write_file(input, app_test::damaged_start_video());
        if (fixture == QStringLiteral("intact recording")) app_test::write_intact_recording(QStringLiteral(VR_SAMPLES_DIR), input);
        if (fixture == QStringLiteral("intact synthetic")) app_test::write_file(input, app_test::clean_video());
        if (fixture == QStringLiteral("no index")) app_test::write_file(input, app_test::no_index_video());
        if (fixture == QStringLiteral("noise")) app_test::write_file(input, QByteArray(4096, '\x11'));
        // The socket is built inside the optional. Socket owns a descriptor but can still be
        // copied, and a temporary copied in here would close that descriptor when it went away.
        if (fixture == QStringLiteral("socket")) socket.emplace(input);
        // Covers both "intact recording" and "intact synthetic". From here on it decides the skip,
        // the expected offers, the number of staged files and the second half of the test.
        const bool intact = fixture.startsWith(QStringLiteral("intact"));
        // Without the playback check there is nothing to put in place of {streams} or {problem},
        // so the expected text of these rows could not be formed.
        if (intact && !video_repair_ui::playback_check_built()) QSKIP("the wording of an intact file names the check");
        const QString output = file(QStringLiteral("truth/input_repaired.mp4"));
        std::optional<EngineAnswer> engine;
        QString error;
        // ask_engine() throws for a socket, which would end the test here. That row therefore
        // fetches only the error text and leaves `engine` empty; later uses of `engine` are
        // guarded, or belong to rows that have one.
        if (socket) {
            error = engine_error_for(input, files_.path());
        } else {
            engine = ask_engine(input, false, files_.path());
        }
        const QString staged_copy = file(QStringLiteral("truth/engine_copy.mp4"));
        // The engine also reports `repaired` for an intact file, with a copy equal to the input,
        // so this file is written for intact rows too. Checking it separately gives the expected
        // wording without using anything the panel wrote.
        if (engine && engine->result.repaired) app_test::write_file(staged_copy, engine->bytes);
        const app_test::CheckSeen check = app_test::check_of(staged_copy);

        VideoRepairPanel panel;
        panel.use_input(input);
        // use_input() fills both fields. The suggested destination is the input's name with
        // "_repaired" before the extension, in the same folder.
        QCOMPARE(panel.out_path_input->text(), output);
        panel_test::repair(panel);

        if (tone == QStringLiteral("saved")) {
            const app_test::CardSeen card = app_test::saved_card(output);
            panel_test::check_card(panel, card.tone, card.headline, card.detail);
            // saved_card() takes its tone from the check, so a check that judged wrongly would
            // still agree with the card. These two lines fix the answer: the real recording must
            // count as playing, the synthetic one as doubtful.
            if (fixture == QStringLiteral("damaged recording") && check.built) QCOMPARE(card.tone, QStringLiteral("plays"));
            if (fixture == QStringLiteral("damaged synthetic") && check.built) QCOMPARE(card.tone, QStringLiteral("doubt"));
        } else {
            // section() with start 1 drops everything up to the first ": " and keeps the rest,
            // later colons included: "a: b: c" gives "b: c". So only the part of the check's line
            // after its introduction goes into the sentence.
            detail.replace(QStringLiteral("{streams}"), check.line.section(QStringLiteral(": "), 1));
            detail.replace(QStringLiteral("{problem}"), check.problem);
            detail.replace(QStringLiteral("{error}"), error);
            // front() on an empty list is undefined, hence the second condition. A row that needs
            // {first note} but gets no note then fails visibly, with the placeholder still in the
            // expected text.
            if (engine && !engine->result.notes.empty())
                detail.replace(QStringLiteral("{first note}"), QString::fromStdString(engine->result.notes.front()));
            panel_test::check_card(panel, tone, headline, detail);
        }
        QCOMPARE(QFileInfo::exists(output), copy_written);
        // The rows that expect a copy have an engine answer; the one row without an answer, the
        // socket, expects none.
        if (copy_written) QCOMPARE(app_test::read_file(output), engine->bytes);
        QCOMPARE(panel.result_card->offers().play, copy_written);
        // The offer to save anyway and the staged file go together: an intact run keeps its one
        // copy in the staging folder so that the offer can still be met. Runs that saved a copy or
        // failed must leave no file there.
        QCOMPARE(panel.result_card->offers().save_anyway, intact);
        QCOMPARE(staged_files().size(), intact ? 1 : 0);
        if (!intact) return;

        // Asked for, the identical copy is saved after all, with no second repair.
        panel_test::press(panel.result_card->save_anyway_btn);
        QVERIFY(panel_test::wait_until_idle(panel));
        // For an intact file the copy must equal the input byte for byte.
        QCOMPARE(app_test::read_file(output), app_test::read_file(input));
        panel_test::check_card(panel, QStringLiteral("neutral"), QStringLiteral("Copy saved -- the file needed no repair"),
                               QStringLiteral("Saved as ") + output + QStringLiteral("\n") + check.line);
        QCOMPARE(app_test::log_lines(panel.log).last(), QStringLiteral("Done. Copy saved to: ") + output);
        // Once the kept copy has been saved, its staging folder has no further use and must be
        // gone.
        QVERIFY(staging().isEmpty());
    }

    // Several runs in one session, in a window of the usual size: after
    // each, the log's last visible line is that run's own closing line,
    // under that run's headline, however the result card changed the
    // log's height.
    void log_shows_the_run_just_finished() {
        const QString d = files_.path();
        const QString no_index = app_test::write_file(file(QStringLiteral("session/no_index.mp4")), app_test::no_index_video());
        const QString damaged = app_test::write_damaged_recording(QStringLiteral(VR_SAMPLES_DIR), file(QStringLiteral("session/damaged.mp4")));
        const QString intact = app_test::write_file(file(QStringLiteral("session/intact.mp4")), app_test::clean_video());
        // Nine MiB of zeros is 9,437,184 bytes, more than the 8,388,608 the normal search covers.
        // The clean video behind them is out of reach, so this run fails and its card carries the
        // ransomware offer.
        const QString deep = app_test::write_file(file(QStringLiteral("session/deep.mp4")),
                                                  QByteArray(9 * 1024 * 1024, '\0') + app_test::clean_video());
        struct Run {
            QString input;
            QString last_line;
        };
        // The order mixes outcomes so that cards of different heights follow one another. The
        // damaged file comes twice: the first run writes damaged_repaired.mp4, so the second has
        // to save as "damaged_repaired (2).mp4". The file without an index returns at the end, so
        // that a failure also follows a saved copy.
        const QList<Run> runs{
            {no_index, QStringLiteral("Could not repair this file.")},
            {damaged, QStringLiteral("Done. Repaired copy saved to: ") + file(QStringLiteral("session/damaged_repaired.mp4"))},
            {deep, QStringLiteral("Could not repair this file.")},
            {intact, QStringLiteral("Nothing to repair -- no copy was saved.")},
            {damaged, QStringLiteral("Done. Repaired copy saved to: ") + file(QStringLiteral("session/damaged_repaired (2).mp4"))},
            {no_index, QStringLiteral("Could not repair this file.")},
        };
        panel_test::PanelWindow window(QSize(700, 700));
        VideoRepairPanel* panel = window.panel;
        // When the damaged file is run again its first copy is already there. Answering in code
        // keeps the run from stopping at a message box that nobody would close.
        panel->prompts.existing_file = [](QWidget*, const QString&, const QString&) { return ExistingFileChoice::keep_both; };
        for (const Run& run : runs) {
            panel->use_input(run.input);
            panel_test::repair(*panel);
            // The card has its final size once the layout has run.
            QTest::qWait(50);
            // Two separate things are checked. The first is that the log ends with the right line,
            // the second that the view has scrolled far enough to show it; a log can be right and
            // still have its end hidden below the edge.
            QCOMPARE(app_test::log_lines(panel->log).last(), run.last_line);
            QCOMPARE(panel_test::last_visible_line(*panel->log), run.last_line);
            QVERIFY(!panel->result_card->isHidden());
        }
        (void)d;
    }

    // A repair through the worker: the log's lines in order, the
    // destination holding exactly the engine's copy, the staging folder gone.
    void successful_repair_data() {
        QTest::addColumn<QString>("input_name");
        QTest::addColumn<QString>("output");
        // Where the copy is expected, with its full path. It differs from `output` when the
        // destination is a folder or a relative name.
        QTest::addColumn<QString>("written_at");
        QTest::newRow("new nested folders") << "ok/clip.mp4" << "{d}/new/deeper/clip_repaired.mp4"
                                            << "{d}/new/deeper/clip_repaired.mp4";
        QTest::newRow("beside the input") << "ok/start.mp4" << "{d}/ok/start_repaired.mp4" << "{d}/ok/start_repaired.mp4";
        // The body creates ok/folder before the run. The panel finds a folder at the destination
        // and adds the name derived from the input, so clip.mp4 ends up as
        // ok/folder/clip_repaired.mp4.
        QTest::newRow("existing folder: the copy goes inside under the repaired name")
            << "ok/clip.mp4" << "{d}/ok/folder" << "{d}/ok/folder/clip_repaired.mp4";
        // The "cd:" mark is for the body: it changes into files_ and passes on only
        // "here_repaired.mp4". The copy must then land in that folder, and the log must still give
        // its full path.
        QTest::newRow("relative destination without a folder part")
            << "ok/clip.mp4" << "cd:here_repaired.mp4" << "{d}/here_repaired.mp4";
        QTest::newRow("names in other scripts") << QStringLiteral("Ördner/видео_映像.mp4")
                                                << QStringLiteral("{d}/Ördner/видео_映像_repaired.mp4")
                                                << QStringLiteral("{d}/Ördner/видео_映像_repaired.mp4");
        // The log and the card have to show these names letter for letter. If either took its text
        // as HTML, "<b>" would vanish and "&amp;" would turn into "&", and the comparisons in the
        // body would fail.
        QTest::newRow("names that look like markup") << "ok/<b>clip &amp; more.mp4" << "{d}/ok/<i>out.mp4"
                                                     << "{d}/ok/<i>out.mp4";
    }

    // Sets the two fields by hand instead of calling use_input(), so that each row chooses its own
    // destination. The engine's own answer for the same input supplies the expected notes and
    // bytes.
    void successful_repair() {
        QFETCH(QString, input_name);
        QFETCH(QString, output);
        QFETCH(QString, written_at);
        const QString d = files_.path();
        const QString input = app_test::write_damaged_recording(QStringLiteral(VR_SAMPLES_DIR), file(input_name));
        QVERIFY(!input.isEmpty());
        QDir().mkpath(file(QStringLiteral("ok/folder")));
        // Copies from earlier rows or runs would bring up the question about an existing file,
        // which this test does not answer. written_at still holds "{d}" here, hence the call to
        // fill().
        for (const QString& old : {file(QStringLiteral("ok/folder/clip_repaired.mp4")), fill(written_at)}) QFile::remove(old);
        if (output.startsWith(QStringLiteral("cd:"))) {
            output = output.mid(3);
            QDir::setCurrent(d);
        }
        output = fill(output);
        written_at = fill(written_at);
        // Kept so that the test can show, after the run, that repairing left the damaged input as
        // it was.
        const QByteArray original = app_test::read_file(input);
        const EngineAnswer expected = ask_engine(input, false, d);
        QVERIFY(expected.result.repaired);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        QVERIFY(!panel_test::press(panel.repair_btn).has_value());
        // While the worker runs, Repair must be disabled, or a second press could start another
        // run on top of this one.
        QVERIFY(panel.busy() && !panel.repair_btn->isEnabled());
        QVERIFY(panel_test::wait_until_idle(panel));

        // The log and the result both name the copy by its full path.
        QStringList lines{QStringLiteral("Repairing %1 ...").arg(input)};
        // This order is part of what is tested: the engine's notes, then what the playback check
        // says of the copy, an empty line, and the closing line last. The check's lines are worked
        // out from the finished copy, so the run has to be over by now.
        lines << note_lines(expected.result) << app_test::check_lines(written_at) << QString()
              << QStringLiteral("Done. Repaired copy saved to: ") + written_at;
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QCOMPARE(app_test::read_file(written_at), expected.bytes);
        QCOMPARE(app_test::read_file(input), original);
        QVERIFY(staging().isEmpty());
        const app_test::CardSeen card = app_test::saved_card(written_at);
        panel_test::check_card(panel, card.tone, card.headline, card.detail);
        // isHidden() tells whether the button itself was hidden. isVisible() would also depend on
        // the panel being on screen, which this test does not arrange.
        QVERIFY(!panel.result_card->play_btn->isHidden() && !panel.result_card->open_folder_btn->isHidden());
        QVERIFY(panel.result_card->ransomware_offer_btn->isHidden());
        QCOMPARE(panel.progress_bar->value(), panel.progress_bar->maximum());
        QCOMPARE(panel.progress_bar->text(), QStringLiteral("Done"));
        QCOMPARE(panel.progress_label->full_text(), QStringLiteral("Done"));
    }

    // A file already at the destination that the user did not confirm in
    // the save dialog is replaced only when the user says so; one that
    // appears there while the repair runs is never replaced.
    void existing_destination_data() {
        // Two marks at the front steer the body: "save:" picks the path through the save dialog,
        // and "appears:" has a file created at the chosen name while the repair runs.
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("written_at");  // empty: nothing written
        const int replace = int(ExistingFileChoice::replace);
        const int keep_both = int(ExistingFileChoice::keep_both);
        const int cancel = int(ExistingFileChoice::cancel);
        QTest::newRow("replace") << "{d}/taken/clip_repaired.mp4" << replace << true << "{d}/taken/clip_repaired.mp4";
        // The body puts clip_repaired.mp4 and "clip_repaired (2).mp4" in the folder, so the first
        // free number is 3.
        QTest::newRow("keep both: the next free number")
            << "{d}/taken/clip_repaired.mp4" << keep_both << true << "{d}/taken/clip_repaired (3).mp4";
        QTest::newRow("cancel") << "{d}/taken/clip_repaired.mp4" << cancel << true << "";
        QTest::newRow("a folder's derived name is taken") << "{d}/taken" << keep_both << true
                                                          << "{d}/taken/clip_repaired (3).mp4";
        // The prompt is set to answer "cancel" although it should not be asked. If the question
        // came up all the same, the run would be called off and the missing copy would show it,
        // besides the recorded question.
        QTest::newRow("confirmed in the save dialog") << "save:{d}/taken/clip_repaired.mp4" << cancel << false
                                                      << "{d}/taken/clip_repaired.mp4";
        QTest::newRow("free: no question") << "{d}/taken/free.mp4" << cancel << false << "{d}/taken/free.mp4";
        // free.mp4 does not exist when Repair is pressed, so there is nothing to ask. It is
        // created during the run, and the copy has to step aside to "free (2).mp4".
        QTest::newRow("a file appears there during the repair: the next free name")
            << "appears:{d}/taken/free.mp4" << cancel << false << "{d}/taken/free (2).mp4";
        // Two steps of numbering. The question offers "clip_repaired (3).mp4" as the free name and
        // the user accepts it; then that very name is taken during the run, so the copy ends up as
        // number 4.
        QTest::newRow("keep both, and the free name is taken during the repair")
            << "appears:{d}/taken/clip_repaired.mp4" << keep_both << true << "{d}/taken/clip_repaired (4).mp4";
    }

    // The folder is rebuilt for each row with two older copies. After the run the test checks
    // three things: which question was asked, where the copy went, and that the files it was not
    // allowed to replace still hold their old bytes.
    void existing_destination() {
        QFETCH(QString, output);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(QString, written_at);
        written_at = fill(written_at);
        QDir(file(QStringLiteral("taken"))).removeRecursively();
        const QByteArray older("an older copy");
        for (const char* name : {"clip_repaired.mp4", "clip_repaired (2).mp4"}) {
            app_test::write_file(file(QStringLiteral("taken/") + QString::fromLatin1(name)), older);
        }
        // The input lies in a folder of its own, so "taken" holds nothing but the older copies and
        // what the run puts there.
        const QString input = app_test::write_file(file(QStringLiteral("taken_input/clip.mp4")), app_test::damaged_start_video());
        const EngineAnswer expected = ask_engine(input, false, files_.path());
        const bool appears = output.startsWith(QStringLiteral("appears:"));
        // Cuts off "appears:", which is 8 characters long; "save:" below is 5.
        if (appears) output = output.mid(8);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        if (output.startsWith(QStringLiteral("save:"))) {
            output = fill(output.mid(5));
            // The save dialog itself asks whether to replace the file there;
            // the user says yes.
            QTimer confirm;
            confirm.setInterval(5);
            connect(&confirm, &QTimer::timeout, this, [&] {
                // The confirmation box opens on top of the file dialog while the catcher's handler
                // is still busy with that dialog, so a second mechanism has to answer it. The
                // timer looks every 5 ms; as long as the file dialog is the active one the cast
                // gives null and nothing happens. It stops itself before the click, so the box is
                // answered once.
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    confirm.stop();
                    box->button(QMessageBox::Yes)->click();
                }
            });
            confirm.start();
            ModalCatcher catcher([&](QWidget* modal) {
                app_test::choose_in_dialog(qobject_cast<QFileDialog*>(modal), output);
            });
            // click() returns only after the dialog has closed. The timer and the catcher must
            // therefore both be in place before it.
            panel.browse_output_btn->click();
            // The timer is stopped only where the box is answered. If it is still running, the
            // dialog never asked, and the row would not be testing a confirmed replacement.
            QVERIFY(!confirm.isActive());
            QCOMPARE(panel.out_path_input->text(), output);
        } else {
            panel.out_path_input->setText(fill(output));
        }
        QStringList questions;
        // Stands in for the message box. It records both paths it is given, so a question asked
        // twice would show as four entries instead of two.
        panel.prompts.existing_file = [&](QWidget* parent, const QString& existing, const QString& alternative) {
            questions << existing << alternative;
            // On failure QCOMPARE leaves the function with a plain return, which does not compile
            // in a lambda that must return a choice. The small inner lambda returns nothing and so
            // can hold it.
            [&] { QCOMPARE(parent, &panel); }();
            return ExistingFileChoice(answer);
        };
        // Another program takes the name the copy is to have while the
        // engine works: at its first report of progress, which reaches the
        // panel before its result does.
        QString planted;
        const QByteArray someone_elses("another program's file");
        if (appears) {
            // The handler does its work once, and only while a worker exists, so that the bar
            // being reset before the run does not set it off. It asks the report for the
            // destination because that already takes the answer to the question into account.
            connect(panel.progress_bar, &QProgressBar::valueChanged, this, [&] {
                if (!panel.worker || !planted.isEmpty()) return;
                planted = panel.report().destination;
                app_test::write_file(planted, someone_elses);
            });
        }
        panel_test::press(panel.repair_btn);
        QVERIFY(panel_test::wait_until_idle(panel));

        // The same pair is expected for each row that asks, also for the one that names the
        // folder: there the name is derived first and the question is about the file inside.
        if (asked) {
            QCOMPARE(questions, QStringList({file(QStringLiteral("taken/clip_repaired.mp4")),
                                             file(QStringLiteral("taken/clip_repaired (3).mp4"))}));
        } else {
            QVERIFY(questions.isEmpty());
        }
        // Cancelling comes before anything has started, so there must be no log line, no worker
        // and no staging folder.
        if (written_at.isEmpty()) {
            QVERIFY(panel.log->toPlainText().isEmpty());
            QVERIFY(panel.worker == nullptr);
            QVERIFY(staging().isEmpty());
        } else {
            QCOMPARE(app_test::read_file(written_at), expected.bytes);
            QCOMPARE(app_test::log_lines(panel.log).last(), QStringLiteral("Done. Repaired copy saved to: ") + written_at);
            QCOMPARE(panel.report().saved_at, std::optional<QString>(written_at));
        }
        if (appears) {
            QVERIFY(!planted.isEmpty());
            // The planted file must keep its own contents. The panel may not replace a file it has
            // not asked about, even if the name was free when the run began.
            QCOMPARE(app_test::read_file(planted), someone_elses);
            QVERIFY2(panel.result_card->detail->text().contains(
                         QStringLiteral("a file appeared at %1 while the repair ran, so the copy took the next free name").arg(planted)),
                     qPrintable(panel.result_card->detail->text()));
        }
        // Every other file there is as it was.
        for (const char* name : {"clip_repaired.mp4", "clip_repaired (2).mp4"}) {
            const QString path = file(QStringLiteral("taken/") + QString::fromLatin1(name));
            // Leaves out the one file a row was allowed to replace; in the other rows both older
            // copies are compared.
            if (path != written_at) QCOMPARE(app_test::read_file(path), older);
        }
    }

    // The question itself: the existing file's name, the name "Keep both"
    // would give, three answers; Enter keeps both.
    void existing_file_question_box_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("answer");
        QTest::newRow("Replace") << "Replace" << int(ExistingFileChoice::replace);
        QTest::newRow("Keep both") << "Keep both" << int(ExistingFileChoice::keep_both);
        QTest::newRow("Cancel") << "Cancel" << int(ExistingFileChoice::cancel);
    }

    // Calls the real prompt without a panel. The paths need not exist, since the box only speaks
    // of them. The handler collects text, buttons and default while the box is open and then
    // clicks the button of the row.
    void existing_file_question_box() {
        QFETCH(QString, button);
        QFETCH(int, answer);
        QWidget parent;
        QString text;
        QStringList buttons;
        QString default_button;
        ModalCatcher catcher([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            text = box->text();
            // A button's text can contain "&" to mark its shortcut letter. Removing it lets the
            // names be compared as the user sees them.
            for (QAbstractButton* each : box->buttons()) buttons << each->text().remove(QLatin1Char('&'));
            default_button = box->defaultButton()->text();
            for (QAbstractButton* each : box->buttons()) {
                if (each->text().remove(QLatin1Char('&')) == button) each->click();
            }
        });
        const ExistingFileChoice choice = video_repair_ui::message_box_prompts().existing_file(
            &parent, QStringLiteral("/v/clip_repaired.mp4"), QStringLiteral("/v/clip_repaired (2).mp4"));
        QCOMPARE(int(choice), answer);
        QCOMPARE(text, QStringLiteral("/v/clip_repaired.mp4 already exists.\n\nReplace it, or keep both and save "
                                      "the repaired copy as clip_repaired (2).mp4?"));
        // The order of buttons in a QMessageBox depends on the platform's style, so they are
        // sorted before they are compared.
        buttons.sort();
        QCOMPARE(buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Keep both"), QStringLiteral("Replace")}));
        QCOMPARE(default_button, QStringLiteral("Keep both"));
    }

    // Not repaired: the notes, an empty line, the closing sentence; nothing
    // at the destination and nothing left in the temporary folder.
    void result_not_repaired() {
        const QString input = app_test::write_file(file(QStringLiteral("no_index.mp4")), app_test::no_index_video());
        const QString output = file(QStringLiteral("no_index_repaired.mp4"));
        const EngineAnswer expected = ask_engine(input, false, files_.path());
        QVERIFY(!expected.result.repaired);
        // The flag behind the extra log line and the card's text below. An input that failed for
        // another reason would not test them.
        QVERIFY(expected.result.index_lost);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel_test::repair(panel);

        QStringList lines{QStringLiteral("Repairing %1 ...").arg(input)};
        // The index is lost: the rebuild is offered.
        lines << note_lines(expected.result) << QString::fromUtf8(video_repair_ui::INDEX_LOST_LINE) << QString()
              << QStringLiteral("Could not repair this file.");
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(staging().isEmpty());
        panel_test::check_card(panel, QStringLiteral("failure"), QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE),
                               QString::fromUtf8(video_repair_ui::INDEX_LOST_DETAIL));
        // Comparing the whole value also catches an offer that should not be there: of the six
        // flags, only the last may be set.
        QCOMPARE(panel.result_card->offers(), (video_repair_ui::Offers{false, false, false, false, false, true}));
        // The bar runs to its end after a failed repair too, so it does not look as if work were
        // still going on.
        QCOMPARE(panel.progress_bar->value(), panel.progress_bar->maximum());
    }

    // When the normal search ran out of reach before finding any structure,
    // the log says so in plain words and the result offers ransomware mode,
    // which searches the whole file; a file the search covered whole gets
    // no such offer.
    void ransomware_offer_data() {
        QTest::addColumn<qint64>("damaged_bytes");
        QTest::addColumn<bool>("offered");
        // 9,437,184 damaged bytes against a reach of 8,388,608: the search gives up before it
        // comes to the intact part.
        QTest::newRow("damage beyond the normal reach") << qint64(9) * 1024 * 1024 << true;
        // 4,096 zeros and the 64 bytes the body adds make 4,160, well inside the reach. Searching
        // the whole file again could find nothing new, so no offer is made.
        QTest::newRow("whole file searched") << qint64(4096) << false;
    }

    // Runs the file in normal mode first and compares the log and the card. If the offer is
    // expected, it then takes it and follows the second run to its repaired copy.
    void ransomware_offer() {
        QFETCH(qint64, damaged_bytes);
        QFETCH(bool, offered);
        // Zeros where the start was (no valid box), then a clean file; with
        // 4 KiB of zeros there is no structure after them either.
        const QByteArray tail = offered ? app_test::damaged_start_video() : QByteArray(64, '\x11');
        const QString input =
            app_test::write_file(file(QStringLiteral("deep.mp4")), QByteArray(damaged_bytes, '\0') + tail);
        const QString output = file(QStringLiteral("deep_repaired.mp4"));
        // The first row ends with a copy at this place, and the second row uses the same names.
        QFile::remove(output);
        const EngineAnswer normal = ask_engine(input, false, files_.path());
        QVERIFY(!normal.result.repaired);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel_test::repair(panel);

        // The same sentence appears twice: in the log, followed by a pointer to the button, and
        // alone on the card.
        const QString hint = QStringLiteral(
            "The normal search looked through the first 8,388,608 bytes of the file and found no intact "
            "structure there -- the damage may reach further. Ransomware mode searches the whole file.");
        QStringList lines{QStringLiteral("Repairing %1 ...").arg(input)};
        lines << note_lines(normal.result);
        if (offered) lines << hint + QStringLiteral(" Press \"Try ransomware mode\" to run it.");
        lines << QString() << QStringLiteral("Could not repair this file.");
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QCOMPARE(panel.result_card->ransomware_offer_btn->isHidden(), !offered);
        if (!offered) {
            panel_test::check_card(panel, QStringLiteral("failure"), QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE),
                                   QString::fromStdString(normal.result.notes.front()));
            return;
        }
        panel_test::check_card(panel, QStringLiteral("failure"), QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE), hint);

        // One click does two things: it ticks the box for ransomware mode and starts the repair.
        // The first run wrote no copy, so the destination is still free and no question comes up.
        panel.result_card->ransomware_offer_btn->click();
        QVERIFY(panel.ransomware_checkbox->isChecked());
        QVERIFY(panel_test::wait_until_idle(panel));
        QVERIFY(panel.worker->ransomware_mode);
        const EngineAnswer ransomware = ask_engine(input, true, files_.path());
        QVERIFY(ransomware.result.repaired);
        QCOMPARE(app_test::read_file(output), ransomware.bytes);
        QVERIFY(panel.result_card->ransomware_offer_btn->isHidden());
        // contains() is used because the log still holds the lines of the first run before this
        // one.
        QVERIFY(panel.log->toPlainText().contains(QStringLiteral("Repairing %1 (ransomware mode) ...").arg(input)));
    }

    // An error raised by the engine arrives through `failed`: one log line,
    // and the error itself in the result, where it is read.
    void engine_error() {
        const QString input = file(QStringLiteral("a_socket.mp4"));
        const Socket socket(input);
        QVERIFY(socket.fd >= 0);
        const QString output = file(QStringLiteral("from_a_socket.mp4"));
        const QString engine_message = engine_error_for(input, temp_root_.path());
        // An empty text would mean that the engine accepted the socket, and the comparisons below
        // would then be about nothing.
        QVERIFY(!engine_message.isEmpty());

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        QVERIFY(!panel_test::repair(panel).has_value());

        QCOMPARE(app_test::log_lines(panel.log),
                 QStringList({QStringLiteral("Repairing %1 ...").arg(input), QStringLiteral("ERROR: ") + engine_message}));
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(staging().isEmpty());
        // This message was raised with the temporary root as the working folder. If it named a
        // file there, the user would be sent to a place that has nothing to do with their video.
        QVERIFY(!engine_message.contains(temp_root_.path()));
        panel_test::check_card(panel, QStringLiteral("failure"), QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE),
                               engine_message);
        // Socket closes its descriptor but leaves its entry in the folder, so it is removed by
        // hand.
        QFile::remove(input);
    }

    // A save that fails after the repair: the log says why, the result
    // offers another place for the copy, which is kept (and only the one)
    // until the user saves it there, starts anew, or closes the window.
    void failed_save_keeps_one_copy_for_another_place_data() {
        QTest::addColumn<QString>("how");   // "folder in the way", "folder replaced"
        QTest::addColumn<QString>("then");  // "save elsewhere", "repair again", "another file", "close"
        // Two ways for the save to fail and four ways to go on give eight rows, with names such as
        // "folder replaced, then close".
        for (const char* how : {"folder in the way", "folder replaced"}) {
            for (const char* then : {"save elsewhere", "repair again", "another file", "close"}) {
                QTest::addRow("%s, then %s", how, then) << how << then;
            }
        }
    }

    // First makes the save fail and checks that the finished copy is still there, then lets the
    // user go on in one of four ways. Three of them must leave nothing in the temporary folder;
    // repairing again, with the same failure, must leave exactly one copy.
    void failed_save_keeps_one_copy_for_another_place() {
        QFETCH(QString, how);
        QFETCH(QString, then);
        QDir(file(QStringLiteral("save"))).removeRecursively();
        const QString input = app_test::write_file(file(QStringLiteral("save/in/clip.mp4")), app_test::damaged_start_video());
        const EngineAnswer expected = ask_engine(input, false, files_.path());
        QString output;
        if (how == QStringLiteral("folder in the way")) {
            // A folder of the copy's name holds a folder of that name again:
            // the copy can go neither over it nor into it.
            app_test::write_file(file(QStringLiteral("save/blocked/clip_repaired.mp4/clip_repaired.mp4/inside")), "x");
            // The destination is a folder, so the copy's name is added to it, and that leads
            // straight to the folder called clip_repaired.mp4.
            output = file(QStringLiteral("save/blocked"));
        } else {
            QDir().mkpath(file(QStringLiteral("save/card")));
            output = file(QStringLiteral("save/card/clip_repaired.mp4"));
        }

        // Held by pointer so that the "close" rows can destroy the panel in the middle of the
        // test.
        auto panel = std::make_unique<VideoRepairPanel>();
        panel->in_path_input->setText(input);
        panel->out_path_input->setText(output);
        panel->prompts.existing_file = [](QWidget*, const QString&, const QString&) { return ExistingFileChoice::replace; };
        // The card is pulled out while the engine works (at its first
        // report of progress, which reaches the panel before its result):
        // its folder is gone, and a file has its name.
        bool pulled_out = false;
        if (how == QStringLiteral("folder replaced")) {
            // As in the other test, the change has to come after the destination was accepted and
            // before the copy is saved. `pulled_out` keeps it to once per run; the "repair again"
            // rows clear it to have it happen a second time.
            connect(panel->progress_bar, &QProgressBar::valueChanged, this, [&] {
                if (!panel->worker || pulled_out) return;
                pulled_out = true;
                QDir(file(QStringLiteral("save/card"))).removeRecursively();
                app_test::write_file(file(QStringLiteral("save/card")), "not a folder any more");
            });
        }
        QVERIFY(!panel_test::repair(*panel).has_value());

        const QString error = app_test::log_lines(panel->log).last();
        QVERIFY2(error.startsWith(QStringLiteral("ERROR: Could not ")), qPrintable(error));
        QCOMPARE(panel->result_card->headline->text(), QStringLiteral("Could not save the repaired copy"));
        QCOMPARE(panel->result_card->tone(), QStringLiteral("failure"));
        // mid(7) drops "ERROR: ", so the card must give the same reason as the log, followed by
        // what becomes of the copy.
        QCOMPARE(panel->result_card->detail->text(),
                 error.mid(7) + QStringLiteral("\nThe repaired copy is kept until you save it elsewhere, start another "
                                               "repair or close the program."));
        // Only the fifth flag is set: saving elsewhere is the one thing offered after this
        // failure.
        QCOMPARE(panel->result_card->offers(), (video_repair_ui::Offers{false, false, false, false, true, false}));
        QCOMPARE(staged_files().size(), 1);
        // The kept file must be the finished repair in full, since saving it elsewhere does not
        // repair the video again.
        QCOMPARE(app_test::read_file(staged_files().first()), expected.bytes);

        if (then == QStringLiteral("save elsewhere")) {
            // The dialog opens beside the damaged file, under the copy's name;
            // the user names it otherwise there.
            const QString elsewhere = file(QStringLiteral("save/in/mine.mp4"));
            QString suggested;
            ModalCatcher catcher([&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                // value(0) gives an empty string if the dialog has nothing selected, so a missing
                // suggestion fails in the comparison below and does not crash the handler.
                suggested = dialog->selectedFiles().value(0);
                app_test::choose_in_dialog(dialog, elsewhere);
            });
            panel->result_card->save_elsewhere_btn->click();
            QVERIFY(panel_test::wait_until_idle(*panel));
            QCOMPARE(suggested, file(QStringLiteral("save/in/clip_repaired.mp4")));
            QCOMPARE(app_test::read_file(elsewhere), expected.bytes);
            QCOMPARE(app_test::log_lines(panel->log).last(), QStringLiteral("Done. Repaired copy saved to: ") + elsewhere);
            const app_test::CardSeen card = app_test::saved_card(elsewhere);
            panel_test::check_card(*panel, card.tone, card.headline, card.detail);
        } else if (then == QStringLiteral("repair again")) {
            // The same failure again keeps the new copy, not a second one.
            if (how == QStringLiteral("folder replaced")) {
                // The file has to go before a folder of the same name can be made. With the folder
                // back, the second run starts from the same state as the first and fails in the
                // same way.
                QFile::remove(file(QStringLiteral("save/card")));
                QDir().mkpath(file(QStringLiteral("save/card")));
                pulled_out = false;
            }
            QVERIFY(!panel_test::repair(*panel).has_value());
            QCOMPARE(panel->result_card->headline->text(), QStringLiteral("Could not save the repaired copy"));
            QCOMPARE(staged_files().size(), 1);
            // Returns early because here a copy is meant to remain, while the checks at the end
            // demand an empty temporary folder.
            return;
        } else if (then == QStringLiteral("another file")) {
            // Choosing another input is enough to give up the kept copy; no new repair has to be
            // started.
            panel->use_input(file(QStringLiteral("clip.mp4")));
        } else {
            panel.reset();
        }
        QVERIFY(staged_files().isEmpty());
        // The folder must be gone as well as the file in it.
        QVERIFY(staging().isEmpty());
    }

    // The worker alone: exactly one signal per run, carried across threads.
    void worker_reports_through_one_signal_data() {
        QTest::addColumn<bool>("input_is_a_folder");
        QTest::newRow("result") << false;
        QTest::newRow("error") << true;
    }

    void worker_reports_through_one_signal() {
        QFETCH(bool, input_is_a_folder);
        // A folder exists but cannot be read as a video file, so the engine raises an error and
        // the worker has to report it through `failed`.
        const QString input = input_is_a_folder ? files_.path() : file(QStringLiteral("clip.mp4"));
        // The file lies directly in temp_root_: the worker writes to the path it is given and does
        // not make a staging folder of its own.
        const QString staged = QDir(temp_root_.path()).filePath(QStringLiteral("worker_only.mp4"));
        VideoRepairWorker worker(input, staged);
        QCOMPARE(worker.input_path, input);
        QCOMPARE(worker.staged_path, staged);
        QVERIFY(!worker.ransomware_mode);
        // Counted on this thread: the worker emits from its own, and a
        // QSignalSpy would record there while this thread reads it.
        int done = 0;
        int failed = 0;
        std::optional<video_repair::RepairResult> received;
        connect(&worker, &VideoRepairWorker::finished_ok, this, [&](const video_repair::RepairResult& result) {
            ++done;
            received = result;
        });
        connect(&worker, &VideoRepairWorker::failed, this, [&] { ++failed; });
        worker.start();
        // Both conditions are needed. The signal is queued to this thread, so the worker may
        // already have finished while its report has not yet arrived.
        QVERIFY(QTest::qWaitFor([&] { return worker.isFinished() && done + failed > 0; }, TIMEOUT_MS));
        // Gives a second signal, if one were queued, the chance to arrive, so that the count below
        // really means exactly one.
        QCoreApplication::processEvents();
        QCOMPARE(done + failed, 1);
        QCOMPARE(failed, input_is_a_folder ? 1 : 0);
        if (!input_is_a_folder) {
            QVERIFY(received.has_value());
            QVERIFY(received->repaired);
            QCOMPARE(received->output_path, std::optional<fs::path>(video_repair_ui::to_fs_path(staged)));
            // Without the panel, an intact input simply yields an identical copy that counts as
            // repaired. It is the panel that turns this into "nothing to repair".
            QCOMPARE(app_test::read_file(staged), app_test::clean_video());
        }
        QFile::remove(staged);
    }

    // The check box selects the engine's ransomware mode, and the first log
    // line says so.
    void ransomware_routing_data() {
        QTest::addColumn<bool>("ransomware");
        QTest::addColumn<bool>("damaged_start");
        QTest::addColumn<QString>("closing");
        const QString done = QStringLiteral("Done. Repaired copy saved to: {out}");
        const QString not_repaired = QStringLiteral("Could not repair this file.");
        const QString intact = QStringLiteral("Nothing to repair -- no copy was saved.");
        // The same intact file ends differently in the two modes: ransomware mode refuses it as
        // not repaired, normal mode reports that there is nothing to repair. Neither writes a
        // copy.
        QTest::newRow("ransomware mode, intact start: turned away") << true << false << not_repaired;
        QTest::newRow("ransomware mode, damaged start") << true << true << done;
        QTest::newRow("normal mode, intact start") << false << false << intact;
        QTest::newRow("normal mode, damaged start") << false << true << done;
    }

    // Each of the four rows asks the engine in the row's own mode, so the expected notes differ
    // with the mode as well as with the input.
    void ransomware_routing() {
        QFETCH(bool, ransomware);
        QFETCH(bool, damaged_start);
        QFETCH(QString, closing);
        const QString input = app_test::write_file(
            file(QStringLiteral("routing.mp4")),
            damaged_start ? app_test::damaged_start_video() : app_test::clean_video());
        const QString output = file(QStringLiteral("routing_repaired.mp4"));
        QFile::remove(output);
        const EngineAnswer expected = ask_engine(input, ransomware, files_.path());

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.ransomware_checkbox->setChecked(ransomware);
        panel_test::repair(panel);
        QVERIFY(panel.worker != nullptr);
        QCOMPARE(panel.worker->ransomware_mode, ransomware);

        QStringList lines{QStringLiteral("Repairing %1%2 ...")
                              .arg(input, ransomware ? QStringLiteral(" (ransomware mode)") : QString())};
        lines << note_lines(expected.result);
        // Only the row with an intact file in normal mode uses this. There is no saved copy to
        // check then, so the file itself is checked.
        const QStringList check = app_test::check_lines(input);
        if (expected.result.repaired && damaged_start) lines << app_test::check_lines(output);
        // An intact file's line speaks of the file: no copy was saved.
        const QString warning = QStringLiteral("Warning: the repaired copy ");
        // The check words its warning for a copy, so the introduction is exchanged: "Warning: the
        // repaired copy X" becomes "Warning: the file X". If the check has nothing to say, no line
        // is expected.
        if (expected.result.repaired && !damaged_start && !check.isEmpty())
            lines << QStringLiteral("Warning: the file ") + check[0].mid(warning.size());
        lines << QString() << closing.replace(QStringLiteral("{out}"), output);
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QCOMPARE(QFileInfo::exists(output), damaged_start);
        if (damaged_start) QCOMPARE(app_test::read_file(output), expected.bytes);
    }

    // Two accepted presses: two staging folders of their own, and the log
    // keeps the first repair's lines before the second's.
    void two_presses_in_a_row() {
        const QString first = app_test::write_file(file(QStringLiteral("first.mp4")), app_test::no_index_video());
        const QString second = app_test::write_file(file(QStringLiteral("second.mp4")), app_test::damaged_start_video());
        const EngineAnswer first_answer = ask_engine(first, false, files_.path());
        const EngineAnswer second_answer = ask_engine(second, false, files_.path());
        const QString second_copy = file(QStringLiteral("second_repaired.mp4"));
        QFile::remove(second_copy);

        VideoRepairPanel panel;
        panel.in_path_input->setText(first);
        panel.out_path_input->setText(file(QStringLiteral("first_repaired.mp4")));
        panel_test::press(panel.repair_btn);
        // Read while the run is on, because the folder disappears when the run ends; afterwards
        // there would be nothing to compare.
        const QStringList during_first = staging();
        QVERIFY(panel_test::wait_until_idle(panel));

        panel.in_path_input->setText(second);
        panel.out_path_input->setText(second_copy);
        panel_test::press(panel.repair_btn);
        const QStringList during_second = staging();
        QVERIFY(panel_test::wait_until_idle(panel));

        QCOMPARE(during_first.size(), 1);
        QCOMPARE(during_second.size(), 1);
        // Each run must have a folder of its own. With a shared one, files of the first repair
        // could get mixed up with the second.
        QVERIFY(during_first != during_second);
        QStringList lines{QStringLiteral("Repairing %1 ...").arg(first)};
        // The two runs are parted by an empty line and the separator, which come only with the
        // second run. The first run lost its index, so its notes are followed by the line about
        // rebuilding.
        lines << note_lines(first_answer.result) << QString::fromUtf8(video_repair_ui::INDEX_LOST_LINE) << QString()
              << QStringLiteral("Could not repair this file.") << QString()
              << QString::fromLatin1(video_repair_ui::RUN_SEPARATOR) << QStringLiteral("Repairing %1 ...").arg(second)
              << note_lines(second_answer.result) << app_test::check_lines(second_copy) << QString()
              << QStringLiteral("Done. Repaired copy saved to: ") + second_copy;
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QVERIFY(staging().isEmpty());
    }

    // A temporary folder that cannot be made: one "ERROR: " line with the
    // platform's words before anything else, the result saying so, and
    // Repair usable again.
    void temporary_folder_cannot_be_made() {
        // The folder does not exist, so nothing can be created in it. cleanup() puts TMPDIR back,
        // also when a check below fails.
        qputenv("TMPDIR", QFile::encodeName(file(QStringLiteral("no_such_folder"))));
        VideoRepairPanel panel;
        panel.in_path_input->setText(app_test::write_file(file(QStringLiteral("start.mp4")), app_test::damaged_start_video()));
        panel.out_path_input->setText(file(QStringLiteral("never.mp4")));
        QVERIFY(!panel_test::repair(panel).has_value());
        const QStringList lines = app_test::log_lines(panel.log);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("ERROR: Could not create a temporary folder in ")), qPrintable(lines[0]));
        // The expected ending comes from the standard library's own text for this error, so the
        // test does not depend on how the platform words it.
        QVERIFY2(lines[0].endsWith(QStringLiteral(": ") +
                                   QString::fromStdString(std::make_error_code(std::errc::no_such_file_or_directory).message())),
                 qPrintable(lines[0]));
        QCOMPARE(panel.result_card->headline->text(), QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE));
        QCOMPARE(panel.result_card->detail->text(), lines[0].mid(7));
        QVERIFY(panel.repair_btn->isEnabled());
        // The failure comes before a worker is made, so no thread was started and nothing needs to
        // be waited for.
        QVERIFY(panel.worker == nullptr);
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("never.mp4"))));
    }

    // Each staging folder is new, made atomically and open to its owner only.
    void temporary_folders_are_private() {
        const QString first = video_repair_ui::make_temp_folder();
        const QString second = video_repair_ui::make_temp_folder();
        QVERIFY(first != second);
        for (const QString& folder : {first, second}) {
            const QFileInfo info(folder);
            QVERIFY(info.isDir());
            QCOMPARE(info.absolutePath(), temp_root_.path());
            QVERIFY(info.fileName().startsWith(QStringLiteral("quorvel_video_repair_")));
            QVERIFY(info.fileName().size() > int(sizeof(video_repair_ui::TEMP_FOLDER_PREFIX)));
            struct stat status {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
            // The mask leaves only the permission bits, since st_mode also holds the file type.
            // 0700 lets the owner read, write and enter, and gives group and others nothing.
            QCOMPARE(status.st_mode & 0777, 0700u);
        }
        video_repair_ui::remove_folder(first);
        video_repair_ui::remove_folder(second);
        QVERIFY(!QFileInfo::exists(first) && !QFileInfo::exists(second));
        video_repair_ui::remove_folder(first);  // gone already: ignored
    }

    // Destroying the panel while its worker runs stops the repair and waits
    // for the worker: no thread outlives its object, nothing is written at
    // the destination.
    void panel_destroyed_while_a_repair_runs() {
        const QString input =
            app_test::write_large_clean_video(file(QStringLiteral("large.mp4")), 256LL * 1024 * 1024);
        QVERIFY(!input.isEmpty());
        const QString output = file(QStringLiteral("large_repaired.mp4"));

        // Created with new so that it can be destroyed at a chosen moment, while the worker is
        // still busy. The 256 MiB input, 268,435,456 bytes, is there to make the run last that
        // long.
        auto* panel = new VideoRepairPanel;
        panel->in_path_input->setText(input);
        panel->out_path_input->setText(output);
        panel_test::press(panel->repair_btn);
        QVERIFY(panel->worker != nullptr);
        // A QPointer turns null when its object is destroyed. That makes it possible to ask about
        // the worker after the panel that owned it is gone.
        QPointer<VideoRepairWorker> worker = panel->worker.get();
        // Makes sure the test really destroys a panel in the middle of a run; with a finished
        // worker it would prove nothing.
        QVERIFY(worker->isRunning());
        delete panel;
        QVERIFY(worker.isNull());
        QVERIFY(!QFileInfo::exists(output));
        // Here the staging folder is still there after the panel has gone, unlike after closing a
        // panel that merely kept a copy. cleanup() removes it.
        QCOMPARE(staging().size(), 1);
        // Frees the 256 MiB at once, as files_ otherwise lasts until all tests are done.
        QFile::remove(input);
    }

    // Where no program takes the copy (no video player, no file manager),
    // a message says so and shows the copy's path, selectable and with a
    // button that copies it; nothing goes to the log.
    void opening_the_copy_without_a_program_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("words");
        QTest::newRow("Play video") << "play" << "No video player found"
                                    << "No program on this computer is set up to play this video. The repaired copy "
                                       "is saved here -- open it with a video player:";
        QTest::newRow("Open folder") << "folder" << "No file manager found"
                                     << "No file manager could show the folder. The repaired copy is saved here:";
    }

    // Repairs a clip first, because both buttons act on a saved copy. The handler then reads the
    // message, presses "Copy", looks at the clipboard and closes the box with OK.
    void opening_the_copy_without_a_program() {
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, words);
        // The offscreen platform, like a desktop without a player or a file
        // manager, opens nothing.
        QDir(file(QStringLiteral("open"))).removeRecursively();
        const QString input = app_test::write_file(file(QStringLiteral("open/clip.mp4")), app_test::damaged_start_video());
        VideoRepairPanel panel;
        panel.use_input(input);
        panel_test::repair(panel);
        const QString copy = file(QStringLiteral("open/clip_repaired.mp4"));
        QCOMPARE(panel.report().saved_at, std::optional<QString>(copy));
        // Taken after the repair and compared at the end, so that anything the failed opening
        // wrote to the log would show.
        const QStringList log_before = app_test::log_lines(panel.log);

        QString seen_title;
        QString seen_text;
        bool selectable = false;
        QString copied;
        ModalCatcher catcher([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            seen_title = box->windowTitle();
            seen_text = box->text();
            selectable = box->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
            for (QAbstractButton* each : box->buttons()) {
                if (each->text() == QStringLiteral("Copy")) each->click();
            }
            // Read after "Copy" was pressed and before OK closes the box, so the text must already
            // be on the clipboard while the message is still open.
            copied = QGuiApplication::clipboard()->text();
            box->button(QMessageBox::Ok)->click();
        });
        (button == QStringLiteral("play") ? panel.result_card->play_btn : panel.result_card->open_folder_btn)->click();

        QVERIFY(catcher.seen());
        QCOMPARE(seen_title, title);
        QCOMPARE(seen_text, words + QStringLiteral("\n\n") + copy);
        QVERIFY(selectable);
        QCOMPARE(copied, copy);
        QCOMPARE(app_test::log_lines(panel.log), log_before);
    }
};

// Supplies main() with the application object that widgets need. The .moc file has to be included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(RepairRunsTest)
#include "test_repair_runs.moc"
