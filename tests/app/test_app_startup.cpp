// The shell's start-up and the end of the process, seen from outside: this
// program starts copies of itself, each of which runs run_standalone_app()
// as a real program does and reports what it found; the test side checks
// the reports, the exit status and what was left on disk.
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/standalone_app_common.h"
#include "app/repair_log.h"
#include "app/repair_panel.h"
#include "app_test_support.h"

namespace {

// Holds the scenario name in a child's environment: run() sets it and main() reads it. Unset or
// empty means the test side, so a scenario needs a non-empty name.
constexpr char CHILD_VARIABLE[] = "APP_STARTUP_CHILD";
// The two colours must differ: the pixel a child reports then tells which image became the
// window's icon. As names they are #c81e1e for the logo and #1e1ec8 for the icon.
const QColor LOGO_COLOUR(200, 30, 30);
const QColor ICON_COLOUR(30, 30, 200);

// One fact is one line, which run() splits at its first equals sign, so a key may not contain "="
// and a value may not contain a line break. The flush puts the fact in the pipe at once, so it is
// not lost if the process later ends abnormally.
void report(const QString& key, const QString& value) {
    std::printf("%s=%s\n", key.toUtf8().constData(), value.toUtf8().constData());
    std::fflush(stdout);
}

// Keeps a variable that is set but empty apart from one that is not set at all; run() uses the
// same "<absent>" mark for a variable to remove.
QString environment_value(const char* name) {
    return qEnvironmentVariableIsSet(name) ? QString::fromLocal8Bit(qgetenv(name)) : QStringLiteral("<absent>");
}

// Gives nullptr when there is no such window, and the callers use the result unchecked. Call it
// only from code that the event loop runs while the window exists.
standalone_app::StandaloneMainWindow* main_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<standalone_app::StandaloneMainWindow*>(widget)) return window;
    }
    return nullptr;
}

// --- child side ---------------------------------------------------------------

void report_window() {
    auto* window = main_window();
    report(QStringLiteral("title"), window->windowTitle());
    report(QStringLiteral("size"), QStringLiteral("%1x%2").arg(window->width()).arg(window->height()));
    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    report(QStringLiteral("available"), QStringLiteral("%1x%2").arg(available.width()).arg(available.height()));
    report(QStringLiteral("visible"), window->isVisible() ? QStringLiteral("1") : QStringLiteral("0"));
    report(QStringLiteral("normal_state"),
           window->windowState() == Qt::WindowNoState ? QStringLiteral("1") : QStringLiteral("0"));
    // The icon may hand out a smaller pixmap than asked for, so the middle is taken from the
    // image's real size. With no icon the image is null and has no pixel to read.
    const QImage icon = window->windowIcon().pixmap(32, 32).toImage();
    report(QStringLiteral("icon"), icon.isNull() ? QStringLiteral("none") : icon.pixelColor(icon.width() / 2, icon.height() / 2).name());
    // The panel is never squeezed below the height its wrapped texts need
    // at its width; a small window scrolls it instead.
    if (QWidget* panel = window->findChild<video_repair_ui::VideoRepairPanel*>()) {
        // Wrapped texts grow taller as the panel gets narrower, so the height needed is asked for
        // at the panel's present width. The fact is reported only when a repair panel is in the
        // window, which the "shell" scenario does not have.
        const int needed = panel->hasHeightForWidth() ? panel->heightForWidth(panel->width())
                                                      : panel->minimumSizeHint().height();
        report(QStringLiteral("panel_whole"), panel->height() >= needed ? QStringLiteral("1") : QStringLiteral("0"));
    }
    report(QStringLiteral("header_logo"),
           window->findChild<QLabel*>(QStringLiteral("logo_label")) ? QStringLiteral("1") : QStringLiteral("0"));
}

// The child's whole life: the factory reports what holds before the window has its content, then
// leaves a timer or nothing behind, depending on the scenario. The shell's return value becomes
// the exit code of the process.
int run_child(int argc, char** argv, const QString& scenario) {
    int factory_calls = 0;
    const int code = standalone_app::run_standalone_app(
        argc, argv, QStringLiteral("Startup Check"), [&]() -> QWidget* {
            ++factory_calls;
            report(QStringLiteral("app_existed"), qApp != nullptr ? QStringLiteral("1") : QStringLiteral("0"));
            // Two facts in one value: the window colour of the palette, then 1 or 0 for whether
            // the style sheet has the expected beginning, as in "#0b1c33 1".
            report(QStringLiteral("theme_in_force"),
                   QApplication::palette().color(QPalette::Window).name() + QLatin1Char(' ') +
                       QString::number(qApp->styleSheet().startsWith(QStringLiteral("QPushButton {"))));
            for (const char* name : standalone_app::RENDERING_VARIABLES) {
                report(QString::fromLatin1(name), environment_value(name));
            }
            if (scenario == QStringLiteral("shell")) {
                // The widget is not in the window until the factory has returned it. A timer of 0
                // puts the report off until the event loop runs, and closing the window afterwards
                // lets the child end.
                QTimer::singleShot(0, [] {
                    report_window();
                    main_window()->close();
                });
                return new QWidget;
            }
            // No timer is left here, so nothing in this scenario closes the window. Without the
            // quit-after variable the child would run until run() kills it.
            if (scenario == QStringLiteral("left_open")) return new QWidget;
            auto* panel = new video_repair_ui::VideoRepairPanel;
            if (scenario == QStringLiteral("panel_size")) {
                QTimer::singleShot(0, [] {
                    report_window();
                    main_window()->close();
                });
                return panel;
            }
            // Each scenario not handled above comes here. The panel and the scenario are captured
            // by value because the factory's own variables are gone when the timer fires.
            QTimer::singleShot(0, [panel, scenario] {
                panel->in_path_input->setText(qEnvironmentVariable("APP_INPUT"));
                panel->out_path_input->setText(qEnvironmentVariable("APP_OUTPUT"));
                panel->repair_btn->click();
                // Read straight after the click, before control goes back to the event loop, so it
                // tells whether the press itself started the worker.
                report(QStringLiteral("worker_running"),
                       panel->worker && panel->worker->isRunning() ? QStringLiteral("1") : QStringLiteral("0"));
                // The prompt is replaced before close() is called, since closing is what asks the
                // question; a real message box would wait for an answer nobody gives. The fact
                // appears only if the question was asked.
                if (scenario == QStringLiteral("close_while_repairing")) {
                    // The user answers "stop" to the question closing asks.
                    panel->prompts.stop_running_repair = [](QWidget*) {
                        report(QStringLiteral("asked_to_stop"), QStringLiteral("1"));
                        return true;
                    };
                    main_window()->close();
                    return;
                }
                // Wait for the result, then close as a user would.
                auto* poll = new QTimer(panel);
                // The timer belongs to the panel and ends with it. It is stopped before the
                // reports, so that they are made once, and the folders are counted before the
                // window closes, while the finished copy is still staged.
                QObject::connect(poll, &QTimer::timeout, panel, [panel, poll] {
                    if (panel->busy()) return;
                    poll->stop();
                    report(QStringLiteral("staging_folders"),
                           QString::number(app_test::staging_folders(QDir::tempPath()).size()));
                    // Line breaks would cut the fact into several lines, so each becomes "|"; an
                    // empty line in the log shows as "||".
                    report(QStringLiteral("log"), panel->log->toPlainText().replace(QLatin1Char('\n'), QLatin1Char('|')));
                    main_window()->close();
                });
                poll->start(10);
            });
            return panel;
        });
    // Reported only after the shell has returned, so this fact also shows that the child got past
    // its event loop.
    report(QStringLiteral("factory_calls"), QString::number(factory_calls));
    return code;
}

// --- test side ----------------------------------------------------------------

struct ChildRun {
    // A run counts as failed until the process has told otherwise. A fact that was never reported
    // reads as an empty string from the map.
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    QMap<QString, QString> facts;
    QString errors;
};

// Starts a copy of this program for one scenario and blocks until it ends. The values in `extra`
// are applied last, so a test can override the inherited environment and the offscreen platform
// set here.
ChildRun run(const QString& program, const QString& working_folder, const QString& scenario,
             const QProcessEnvironment& extra) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(CHILD_VARIABLE), scenario);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString& key : extra.keys()) {
        // Removing the variable is not the same as setting it to an empty value: this also takes
        // away one inherited from the machine the test runs on.
        if (extra.value(key) == QStringLiteral("<absent>")) {
            environment.remove(key);
        } else {
            environment.insert(key, extra.value(key));
        }
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(working_folder);
    process.start(program, {});
    ChildRun result;
    // A child that hangs is killed after two minutes. The second wait collects its end, so the
    // exit status read below is that of the killed process.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    result.exit_code = process.exitCode();
    result.exit_status = process.exitStatus();
    result.errors = QString::fromUtf8(process.readAllStandardError());
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Only the first equals sign divides, so "log=a=b" gives the key "log" and the value
        // "a=b". Lines without a key, such as the empty one after the last line break, are
        // dropped.
        if (equals > 0) result.facts.insert(line.left(equals), line.mid(equals + 1));
    }
    return result;
}

// Each image is filled with a single colour, so whatever scaling the program does leaves the
// middle pixel as it was.
void place_images(const QString& folder, bool logo, bool icon) {
    if (logo) {
        QImage image(200, 100, QImage::Format_RGB32);
        image.fill(LOGO_COLOUR);
        image.save(QDir(folder).filePath(QStringLiteral("logo.png")), "PNG");
    }
    if (icon) {
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(ICON_COLOUR);
        image.save(QDir(folder).filePath(QStringLiteral("icon.ico")), "ICO");
    }
}

}  // namespace

// Each test starts a child with run() and judges only its facts, its exit and the files left
// behind. Qt Test pairs a slot ending in _data with the test of the same name and runs that test
// once for each row. The tests share `work_`, so they use different file names in it.
class AppStartupTest : public QObject {
    Q_OBJECT

    QTemporaryDir work_;

    // This program, copied into `folder` so that image files can lie beside it.
    QString copy_of_this_program(const QString& folder) {
        QDir().mkpath(folder);
        const QString copy = QDir(folder).filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        // QFile::copy() does not overwrite, so an older copy has to go first. The empty path
        // returned on failure is what the caller checks for.
        QFile::remove(copy);
        if (!QFile::copy(QCoreApplication::applicationFilePath(), copy)) return {};
        return copy;
    }

private slots:
    // Started by a relative path from another working folder: the images are
    // looked for beside the program as it was named, not in the working
    // folder, which holds a decoy logo.
    void start_up_data() {
        QTest::addColumn<bool>("logo");
        QTest::addColumn<bool>("icon");
        QTest::addColumn<QString>("window_icon");
        // The rows fix an order of preference for the window's icon: icon.ico if it is there, else
        // logo.png, else none.
        QTest::newRow("no image files") << false << false << "none";
        QTest::newRow("only icon.ico") << false << true << ICON_COLOUR.name();
        QTest::newRow("only logo.png") << true << false << LOGO_COLOUR.name();
        QTest::newRow("both") << true << true << ICON_COLOUR.name();
    }

    void start_up() {
        QFETCH(bool, logo);
        QFETCH(bool, icon);
        QFETCH(QString, window_icon);
        QTemporaryDir root;
        const QString bin = QDir(root.path()).filePath(QStringLiteral("bin"));
        const QString program = copy_of_this_program(bin);
        QVERIFY(!program.isEmpty());
        place_images(bin, logo, icon);
        // If the child looked in the working folder, the row without images would report the
        // icon's colour instead of "none", and a header logo too.
        place_images(root.path(), true, true);  // decoys in the working folder

        QProcessEnvironment environment;
        // Three starting points for the rendering variables: set but empty, absent, and set to a
        // value. Only the absent one may be filled in by the program; the other two must arrive
        // unchanged.
        environment.insert(QStringLiteral("QT_OPENGL"), QString());
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("<absent>"));
        environment.insert(QStringLiteral("QT_ANGLE_PLATFORM"), QStringLiteral("warp"));
        const ChildRun child = run(QStringLiteral("bin/") + QFileInfo(program).fileName(), root.path(),
                                   QStringLiteral("shell"), environment);

        QVERIFY2(child.exit_status == QProcess::NormalExit, qPrintable(child.errors));
        QCOMPARE(child.exit_code, 0);
        QCOMPARE(child.facts.value(QStringLiteral("factory_calls")), QStringLiteral("1"));
        QCOMPARE(child.facts.value(QStringLiteral("app_existed")), QStringLiteral("1"));
        QCOMPARE(child.facts.value(QStringLiteral("theme_in_force")), QStringLiteral("#0b1c33 1"));
        // Expects the empty value to have been kept; a removed variable would read "<absent>"
        // here.
        QCOMPARE(child.facts.value(QStringLiteral("QT_OPENGL")), QString());
        QCOMPARE(child.facts.value(QStringLiteral("QT_QUICK_BACKEND")), QStringLiteral("software"));
        QCOMPARE(child.facts.value(QStringLiteral("QT_ANGLE_PLATFORM")), QStringLiteral("warp"));
        QCOMPARE(child.facts.value(QStringLiteral("title")),
                 QStringLiteral("Startup Check  (%1)").arg(QString::fromUtf8(standalone_app::WEBSITE)));
        QCOMPARE(child.facts.value(QStringLiteral("size")), QStringLiteral("700x700"));
        QCOMPARE(child.facts.value(QStringLiteral("visible")), QStringLiteral("1"));
        QCOMPARE(child.facts.value(QStringLiteral("normal_state")), QStringLiteral("1"));
        QCOMPARE(child.facts.value(QStringLiteral("icon")), window_icon);
        // The header depends on logo.png alone, unlike the window icon: with only icon.ico present
        // there is no logo label.
        QCOMPARE(child.facts.value(QStringLiteral("header_logo")), logo ? QStringLiteral("1") : QStringLiteral("0"));
    }

    // The window asks for 700 x 700 but never opens larger than the
    // screen's free area; the offscreen screen has 800 x 800 pixels, which
    // a scale factor makes fewer logical ones.
    void window_fits_the_screen_data() {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<QString>("available");
        QTest::addColumn<QString>("size");
        // The free area is 800 divided by the scale, and the window takes the smaller of that and
        // 700: at 1.25 the area is 640, so the window is 640; at 1 it is 800, so the window stays
        // at 700.
        QTest::newRow("1x: room enough") << "1" << "800x800" << "700x700";
        QTest::newRow("1.25x") << "1.25" << "640x640" << "640x640";
        QTest::newRow("1.6x") << "1.6" << "500x500" << "500x500";
        QTest::newRow("2.5x: the panel scrolls") << "2.5" << "320x320" << "320x320";
    }

    void window_fits_the_screen() {
        QFETCH(QString, scale);
        QFETCH(QString, available);
        QFETCH(QString, size);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
        const ChildRun child = run(QCoreApplication::applicationFilePath(), work_.path(),
                                   QStringLiteral("panel_size"), environment);
        QVERIFY2(child.exit_status == QProcess::NormalExit, qPrintable(child.errors));
        QCOMPARE(child.facts.value(QStringLiteral("available")), available);
        QCOMPARE(child.facts.value(QStringLiteral("size")), size);
        QCOMPARE(child.facts.value(QStringLiteral("panel_whole")), QStringLiteral("1"));
    }

    // A window nobody closes, with the quit-after time set (as the check of
    // an installed copy starts the program): the window closes itself and
    // the process ends normally with 0.
    void quit_after_time() {
        QProcessEnvironment environment;
        environment.insert(QString::fromLatin1(standalone_app::QUIT_AFTER_VARIABLE), QStringLiteral("100"));
        const ChildRun child = run(QCoreApplication::applicationFilePath(), work_.path(), QStringLiteral("left_open"),
                                   environment);

        // If the window stayed open, run() would kill the child and the exit would not be a normal
        // one.
        QVERIFY2(child.exit_status == QProcess::NormalExit, qPrintable(child.errors));
        QCOMPARE(child.exit_code, 0);
        QCOMPARE(child.facts.value(QStringLiteral("factory_calls")), QStringLiteral("1"));
    }

    // Closing the window while a repair runs: the process stops the repair,
    // waits for the worker, exits normally with 0, and the staging folder is
    // removed at exit. Nothing is written at the destination.
    void close_while_repairing() {
        // On Unix the temporary folder follows TMPDIR, so the child stages its repair in this
        // empty folder, and whatever is left there afterwards is its own.
        QTemporaryDir temp_root;
        // The media is 268435456 bytes, written in 64 blocks of 4 MiB; with its header of 8 bytes
        // the box still fits a 32-bit size field.
        const QString input = app_test::write_large_clean_video(
            QDir(work_.path()).filePath(QStringLiteral("large.mp4")), 256LL * 1024 * 1024);
        QVERIFY(!input.isEmpty());
        const QString output = QDir(work_.path()).filePath(QStringLiteral("large_repaired.mp4"));

        QProcessEnvironment environment;
        environment.insert(QStringLiteral("TMPDIR"), temp_root.path());
        environment.insert(QStringLiteral("APP_INPUT"), input);
        environment.insert(QStringLiteral("APP_OUTPUT"), output);
        const ChildRun child = run(QCoreApplication::applicationFilePath(), work_.path(),
                                   QStringLiteral("close_while_repairing"), environment);

        QVERIFY2(child.exit_status == QProcess::NormalExit, qPrintable(child.errors));
        QCOMPARE(child.exit_code, 0);
        // Shows that the window was closed in the middle of a repair; had the run already ended,
        // the checks below would say nothing about stopping one.
        QCOMPARE(child.facts.value(QStringLiteral("worker_running")), QStringLiteral("1"));
        QCOMPARE(child.facts.value(QStringLiteral("asked_to_stop")), QStringLiteral("1"));
        // Qt prints this message when a thread object is destroyed while its thread still runs,
        // that is, when nobody waited for the worker.
        QVERIFY2(!child.errors.contains(QStringLiteral("QThread: Destroyed")), qPrintable(child.errors));
        QVERIFY(app_test::staging_folders(temp_root.path()).isEmpty());
        QVERIFY(!QFileInfo::exists(output));
        QFile::remove(input);
    }

    // An intact file's copy waits in its staging folder for "Save a copy
    // anyway" while the window is open; closing the window removes it.
    void staging_folder_removed_at_exit() {
        QTemporaryDir temp_root;
        const QString input = app_test::write_file(QDir(work_.path()).filePath(QStringLiteral("intact.mp4")),
                                                   app_test::clean_video());
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("TMPDIR"), temp_root.path());
        environment.insert(QStringLiteral("APP_INPUT"), input);
        environment.insert(QStringLiteral("APP_OUTPUT"), QDir(work_.path()).filePath(QStringLiteral("out.mp4")));
        const ChildRun child = run(QCoreApplication::applicationFilePath(), work_.path(),
                                   QStringLiteral("close_when_done"), environment);

        QVERIFY2(child.exit_status == QProcess::NormalExit, qPrintable(child.errors));
        QCOMPARE(child.exit_code, 0);
        // One folder while the window is open and none after the exit: without the first count,
        // the last check would also hold if no folder had ever been made.
        QCOMPARE(child.facts.value(QStringLiteral("staging_folders")), QStringLiteral("1"));
        QVERIFY(child.facts.value(QStringLiteral("log")).endsWith(QStringLiteral("||Nothing to repair -- no copy was saved.")));
        QVERIFY(!QFileInfo::exists(QDir(work_.path()).filePath(QStringLiteral("out.mp4"))));
        QVERIFY(app_test::staging_folders(temp_root.path()).isEmpty());
    }
};

int main(int argc, char** argv) {
    // Decided before any application object is made: a process may have only one, and in a child
    // the shell has to start up as it does in a real program.
    const QString scenario = qEnvironmentVariable(CHILD_VARIABLE);
    if (!scenario.isEmpty()) return run_child(argc, argv, scenario);
    QApplication app(argc, argv);
    AppStartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_startup.moc"
