// The temporary folders repaired copies are staged in, across processes: a
// copy of the program that is killed leaves its folder behind, and the next
// start-up removes it, but never a folder whose program still runs. This
// program starts copies of itself that make a folder and wait.
#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/temp_folders.h"

namespace {

constexpr char CHILD_VARIABLE[] = "TEMP_FOLDERS_CHILD";

// Makes a folder with a staged copy in it, says where, and waits to be ended.
int run_child() {
    const QString folder = video_repair_ui::make_temp_folder();
    QFile staged(folder + QStringLiteral("/copy.mp4"));
    if (!staged.open(QIODevice::WriteOnly) || staged.write(QByteArray(1 << 20, 'x')) != (1 << 20)) return 1;
    staged.close();
    std::printf("%s\n", QFile::encodeName(folder).constData());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}

}  // namespace

class TempFoldersTest : public QObject {
    Q_OBJECT

    // A copy of this program holding a folder; its folder's path.
    QString start_child(QProcess& child) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(CHILD_VARIABLE), QStringLiteral("1"));
        environment.insert(QStringLiteral("TMPDIR"), root_.path());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        if (!child.waitForStarted() || !child.waitForReadyRead(10'000)) return {};
        return QString::fromLocal8Bit(child.readLine().trimmed());
    }

    QTemporaryDir root_;
    QByteArray saved_tmpdir_;

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        saved_tmpdir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(root_.path()));
    }
    void cleanupTestCase() { qputenv("TMPDIR", saved_tmpdir_); }

    void folders_of_ended_programs_go_and_the_others_stay() {
        QProcess ended;
        const QString ended_folder = start_child(ended);
        QVERIFY(!ended_folder.isEmpty());
        ended.terminate();  // SIGTERM: no exit handlers run
        QVERIFY(ended.waitForFinished(10'000));
        QVERIFY(QFileInfo::exists(ended_folder + QStringLiteral("/copy.mp4")));

        QProcess running;
        const QString running_folder = start_child(running);
        QVERIFY(!running_folder.isEmpty());
        const QString own_folder = video_repair_ui::make_temp_folder();
        // Not made by a copy of the program that names its owner.
        QDir root(root_.path());
        QVERIFY(root.mkdir(QStringLiteral("quorvel_video_repair_abc123")));
        QVERIFY(root.mkdir(QStringLiteral("someone_elses_folder")));

        video_repair_ui::remove_stale_temp_folders();

        QVERIFY(!QFileInfo::exists(ended_folder));
        QVERIFY(QFileInfo::exists(running_folder + QStringLiteral("/copy.mp4")));
        QVERIFY(QFileInfo::exists(own_folder));
        QVERIFY(root.exists(QStringLiteral("quorvel_video_repair_abc123")));
        QVERIFY(root.exists(QStringLiteral("someone_elses_folder")));

        running.kill();
        running.waitForFinished(10'000);
        video_repair_ui::remove_folder(own_folder);
        video_repair_ui::remove_stale_temp_folders();
        QVERIFY(!QFileInfo::exists(running_folder));
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet(CHILD_VARIABLE)) return run_child();
    QCoreApplication app(argc, argv);
    TempFoldersTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_temp_folders.moc"
