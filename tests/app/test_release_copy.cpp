// Releasing a staged copy to its destination: by rename on one file system,
// by copy otherwise; content, times and permission bits arrive intact, a
// file already there is replaced whole or not at all -- or kept, the copy
// taking the next free name -- and a cancel or a failure leaves nothing new
// behind.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/path_conversion.h"
#include "app/release_copy.h"
#include "app_test_support.h"

using video_repair_ui::ReleaseMethod;
using video_repair_ui::release_staged_file;
using video_repair_ui::to_fs_path;
namespace fs = std::filesystem;

// Runs release_staged_file on real files and compares the bytes and stat data at the destination
// with what the staged file had before the call. Registering ReleaseMethod as a metatype lets the
// data tables run the same checks for both methods. The source's status has to be taken before the
// release, because a rename takes the source away. All cases share root_, so each one works in a
// subfolder of its own.
Q_DECLARE_METATYPE(ReleaseMethod)

namespace {

struct stat status_of(const QString& path) {
    // The struct starts zeroed and the result of stat is not looked at, so a missing file shows up
    // as mode 0 and fails the 0640 comparison instead of passing on stack garbage.
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status;
}

// A staged file with times and permission bits of its own, so that a copy
// that merely gets "now" and the default mode is caught.
QString make_staged(const QString& path, const QByteArray& bytes) {
    app_test::write_file(path, bytes);
    // The first entry is the access time, the second the modification time. They differ in seconds
    // and in nanoseconds, so swapped times are caught, and so is lost precision: 123456789 ns cut
    // to microseconds would come back as 123456000. They are set after the write, which would
    // otherwise put the current time back.
    const struct timespec times[2] = {{1'500'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    ::chmod(QFile::encodeName(path).constData(), 0640);
    return path;
}

QStringList leftovers(const QString& folder) {
    // Hidden is needed to see names that begin with a dot; without it such a leftover would go
    // unnoticed.
    return QDir(folder).entryList({QStringLiteral("*.partial")}, QDir::Files | QDir::Hidden);
}

}  // namespace

class ReleaseCopyTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;

    QString path(const QString& name) const { return QDir(root_.path()).filePath(name); }

private slots:
    void release_data() {
        QTest::addColumn<ReleaseMethod>("method");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("written");
        // The text is both the row's label and its folder, so the copy rows expect their files
        // under copy/ and the rename rows under rename/.
        for (const auto& [method, name] : {std::pair{ReleaseMethod::rename_or_copy, "rename"},
                                          std::pair{ReleaseMethod::copy, "copy"}}) {
            const QString m = QString::fromLatin1(name);
            QTest::addRow("%s: new file", name) << method << m + "/out.mp4" << m + "/out.mp4";
            QTest::addRow("%s: missing folders made", name) << method << m + "/a/b/c/out.mp4" << m + "/a/b/c/out.mp4";
            QTest::addRow("%s: existing file replaced", name) << method << m + "/existing.mp4" << m + "/existing.mp4";
            // The one row where the two paths differ: given a folder that exists, the release
            // keeps the staged file's name, so copy/folder becomes copy/folder/clip.mp4.
            QTest::addRow("%s: into an existing folder", name) << method << m + "/folder" << m + "/folder/clip.mp4";
        }
    }

    void release() {
        QFETCH(ReleaseMethod, method);
        QFETCH(QString, destination);
        QFETCH(QString, written);
        // A new folder for each row, so an out.mp4 from an earlier row cannot pass for this row's
        // result.
        QTemporaryDir scope(path(QStringLiteral("case-XXXXXX")));
        const auto at = [&](const QString& name) { return QDir(scope.path()).filePath(name); };
        const QByteArray content = app_test::clean_video(5000);
        const QString staged = make_staged(at(QStringLiteral("staging/clip.mp4")), content);
        // Old content that shares nothing with the video, so a target left alone or only partly
        // overwritten fails the byte comparison. Both methods' folders are prepared on every row,
        // though a row uses just one.
        app_test::write_file(at(QStringLiteral("rename/existing.mp4")), QByteArray(9000, 'o'));
        app_test::write_file(at(QStringLiteral("copy/existing.mp4")), QByteArray(9000, 'o'));
        QDir().mkpath(at(QStringLiteral("rename/folder")));
        QDir().mkpath(at(QStringLiteral("copy/folder")));
        const struct stat before = status_of(staged);

        const fs::path result = release_staged_file(to_fs_path(staged), to_fs_path(at(destination)), {}, method);

        // Looked at before reading, which may move the access time.
        const struct stat after = status_of(at(written));
        // The returned path is the file really written, which a caller needs when it passed a
        // folder.
        QCOMPARE(video_repair_ui::to_qstring(result), at(written));
        QCOMPARE(app_test::read_file(at(written)), content);
        // The mask drops the file type bits that stat puts in the same field: a regular file with
        // these permissions reads 0100640.
        QCOMPARE(after.st_mode & 07777, 0640u);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_atim.tv_sec, before.st_atim.tv_sec);
        QCOMPARE(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
        if (method == ReleaseMethod::rename_or_copy) {
            // One file system: the very same file, moved, not written again.
            QCOMPARE(after.st_ino, before.st_ino);
            QVERIFY(!QFile::exists(staged));
        } else {
            // The staged file still exists after a copy, so its inode number cannot have been
            // reused, and a different number proves a second file.
            QVERIFY(after.st_ino != before.st_ino);
            QCOMPARE(app_test::read_file(staged), content);
        }
        QVERIFY(leftovers(QFileInfo(at(written)).absolutePath()).isEmpty());
    }

    // Keeping what is at the target (a file: a folder there would take the
    // copy inside): the copy takes the first free numbered name from the
    // number asked for, and nothing is touched -- not a file, a folder or a
    // link to nowhere. On one file system the staged
    // file itself gets the name (a second link, which cannot take a name
    // already there); a copy is committed under a name only while it is
    // free.
    void keeping_what_is_there_data() {
        QTest::addColumn<ReleaseMethod>("method");
        QTest::addColumn<QStringList>("taken");  // "/" marks a folder, "@" a link to nowhere
        QTest::addColumn<int>("first_number");
        QTest::addColumn<QString>("written");
        for (const auto& [method, name] : {std::pair{ReleaseMethod::rename_or_copy, "one file system"},
                                          std::pair{ReleaseMethod::copy, "a copy"}}) {
            QTest::addRow("%s: a free name", name) << method << QStringList{} << 1 << "out.mp4";
            QTest::addRow("%s: a file there", name) << method << QStringList{"out.mp4"} << 1 << "out (2).mp4";
            QTest::addRow("%s: a file, a folder and a link to nowhere", name)
                << method << QStringList{"out.mp4", "out (2).mp4/", "out (3).mp4@"} << 1 << "out (4).mp4";
            QTest::addRow("%s: from the number asked for", name) << method << QStringList{"out (2).mp4"} << 2
                                                                 << "out (3).mp4";
        }
    }

    void keeping_what_is_there() {
        QFETCH(ReleaseMethod, method);
        QFETCH(QStringList, taken);
        QFETCH(int, first_number);
        QFETCH(QString, written);
        QTemporaryDir scope(path(QStringLiteral("keep-XXXXXX")));
        const auto at = [&](const QString& name) { return QDir(scope.path()).filePath(name); };
        const QByteArray content = app_test::clean_video(3000);
        const QString staged = make_staged(at(QStringLiteral("staging/clip.mp4")), content);
        const struct stat before = status_of(staged);
        for (const QString& name : taken) {
            if (name.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(at(name));
            } else if (name.endsWith(QLatin1Char('@'))) {
                QVERIFY(QFile::link(at(QStringLiteral("nowhere")), at(name.chopped(1))));
            } else {
                app_test::write_file(at(name), "someone else's");
            }
        }

        const fs::path result = release_staged_file(to_fs_path(staged), to_fs_path(at(QStringLiteral("out.mp4"))), {},
                                                    method, video_repair_ui::AtTarget::keep, first_number);

        QCOMPARE(video_repair_ui::to_qstring(result), at(written));
        const struct stat after = status_of(at(written));
        QCOMPARE(app_test::read_file(at(written)), content);
        QCOMPARE(after.st_mode & 07777, 0640u);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        for (const QString& name : taken) {
            if (!name.endsWith(QLatin1Char('/')) && !name.endsWith(QLatin1Char('@')))
                QCOMPARE(app_test::read_file(at(name)), QByteArray("someone else's"));
        }
        if (method == ReleaseMethod::rename_or_copy) {
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_nlink, nlink_t{1});
            QVERIFY(!QFile::exists(staged));
        } else {
            QCOMPARE(app_test::read_file(staged), content);
        }
        QVERIFY(leftovers(scope.path()).isEmpty());
    }

    // Between two file systems the copy is real; times and bits still arrive.
    void across_file_systems() {
        const QString shm = QStringLiteral("/dev/shm");
        // Comparing device numbers is the real condition: if the temporary folder is itself on
        // /dev/shm, a plain rename would work and the case would prove nothing.
        if (!QFileInfo(shm).isDir() || status_of(shm).st_dev == status_of(root_.path()).st_dev)
            QSKIP("no second file system (/dev/shm) on this machine");
        QTemporaryDir staging(shm + QStringLiteral("/release-test-XXXXXX"));
        const QByteArray content = app_test::clean_video(100000);
        const QString staged = make_staged(QDir(staging.path()).filePath(QStringLiteral("clip.mp4")), content);
        const struct stat before = status_of(staged);
        // The across folder does not exist yet, so the release also has to create it on the other
        // file system.
        const QString destination = path(QStringLiteral("across/clip.mp4"));

        // A rename between two devices fails with EXDEV, so the bytes have to be copied even where
        // a rename is tried first.
        release_staged_file(to_fs_path(staged), to_fs_path(destination));

        const struct stat after = status_of(destination);
        QCOMPARE(app_test::read_file(destination), content);
        QCOMPARE(after.st_mode & 07777, 0640u);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_atim.tv_sec, before.st_atim.tv_sec);
        QVERIFY(leftovers(QFileInfo(destination).absolutePath()).isEmpty());
    }

    void cancel_leaves_nothing_new_data() {
        QTest::addColumn<ReleaseMethod>("method");
        QTest::newRow("rename") << ReleaseMethod::rename_or_copy;
        QTest::newRow("copy") << ReleaseMethod::copy;
    }

    void cancel_leaves_nothing_new() {
        QFETCH(ReleaseMethod, method);
        const QString staged = make_staged(path(QStringLiteral("cancel/staging/clip.mp4")), app_test::clean_video());
        const QString destination = app_test::write_file(path(QStringLiteral("cancel/out.mp4")), QByteArray("old"));
        // The flag is set before the call, so the outcome does not depend on timing, and even a
        // rename, which has no long stretch to interrupt, must notice it. The control holds only a
        // pointer, so the flag has to outlive the call.
        std::atomic<bool> cancel{true};
        video_repair::RepairControl control;
        control.cancel = &cancel;
        QVERIFY_THROWS_EXCEPTION(video_repair::RepairCancelled,
                                 release_staged_file(to_fs_path(staged), to_fs_path(destination), control, method));
        QCOMPARE(app_test::read_file(destination), QByteArray("old"));
        QVERIFY(QFile::exists(staged));
        QVERIFY(leftovers(path(QStringLiteral("cancel"))).isEmpty());
    }

    // Progress of a copy: bytes done of the file's size, never backwards,
    // ending with done == total.
    void copy_progress_rises_to_its_total() {
        const QString staged = path(QStringLiteral("progress/staging/clip.mp4"));
        QVERIFY(!app_test::write_large_clean_video(staged, 64LL * 1024 * 1024).isEmpty());
        // The expected total is read from the disk and not assumed to be the 67108864 bytes asked
        // for.
        const auto size = static_cast<std::uint64_t>(QFileInfo(staged).size());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        video_repair::RepairControl control;
        control.progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
        release_staged_file(to_fs_path(staged), to_fs_path(path(QStringLiteral("progress/out.mp4"))), control,
                            ReleaseMethod::copy);
        QVERIFY(!reports.empty());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            QCOMPARE(reports[i].second, size);
            // Equal neighbours are allowed here, but the count below lets the full size appear
            // just once: for a size of 20, the reports 10, 10, 20 pass and 10, 20, 20 fail.
            if (i > 0) QVERIFY(reports[i].first >= reports[i - 1].first);
        }
        QCOMPARE(reports.back().first, size);
        QCOMPARE(std::count_if(reports.begin(), reports.end(), [&](auto r) { return r.first == size; }), 1);
    }

    // A target that cannot be replaced (the destination is a folder that
    // holds a folder with content under the staged file's name): an error
    // naming it, and no half-written file.
    void failure_names_the_target_and_leaves_no_partial_file_data() {
        QTest::addColumn<ReleaseMethod>("method");
        QTest::newRow("rename") << ReleaseMethod::rename_or_copy;
        QTest::newRow("copy") << ReleaseMethod::copy;
    }

    void failure_names_the_target_and_leaves_no_partial_file() {
        QFETCH(ReleaseMethod, method);
        const QString staged = make_staged(path(QStringLiteral("fail/staging/clip.mp4")), app_test::clean_video());
        // Makes fail/clip.mp4 a folder, so the target becomes fail/clip.mp4/clip.mp4, and that is
        // a folder too. The file inside keeps it from being empty, so it cannot be quietly removed
        // to make room.
        app_test::write_file(path(QStringLiteral("fail/clip.mp4/clip.mp4/inside")), QByteArray("x"));
        try {
            release_staged_file(to_fs_path(staged), to_fs_path(path(QStringLiteral("fail/clip.mp4"))), {}, method);
            // Reached only when nothing was thrown; without it a release that wrongly succeeds
            // would skip the message check unnoticed.
            QFAIL("the release should have failed");
        } catch (const video_repair_ui::ReleaseError& error) {
            // Both methods must give the same reason. Its wording is taken from the standard
            // library at run time, so the test does not depend on one platform's text.
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("Could not save the repaired copy as '%1': %2")
                         .arg(path(QStringLiteral("fail/clip.mp4/clip.mp4")),
                              QString::fromStdString(std::make_error_code(std::errc::is_a_directory).message())));
        }
        QVERIFY(leftovers(path(QStringLiteral("fail/clip.mp4"))).isEmpty());
        QVERIFY(QFile::exists(staged));
    }
};

// No widget is created here, so a core application without a display is enough.
QTEST_GUILESS_MAIN(ReleaseCopyTest)
#include "test_release_copy.moc"
