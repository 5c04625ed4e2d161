// The file lock between two openings of one process and between processes: who holds it, that
// it goes with its holder even when that one is killed, and a file that cannot be opened.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Each test gets a folder of its own, so the file at Path does not exist before the test and no
// other run can hold its lock. TearDown removes the folder with whatever is in it.
class FileLock : public testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        static int Count = 0;
        Folder = fs::temp_directory_path() /
                 ("file_lock_" + std::to_string(getpid()) + "_" + std::to_string(++Count));
        fs::create_directory(Folder);
#else
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char Template[] = "/tmp/file_lock_XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Folder = Template;
#endif
        Path = (Folder / "ftpserv.lock").string();
    }
    void TearDown() override {
        fs::remove_all(Folder);
    }

    fs::path Folder;
    std::string Path;
};

#ifndef _WIN32
// A child that takes the lock, reports on a pipe and waits to be killed; its id, or -1.
pid_t ChildHolding(const std::string& Path) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return -1;
    const pid_t Child = fork();
    if (Child == 0) {
        TFileLock Lock;
        const char Report = Lock.TryLock(Path) == TFileLock::TResult::Locked ? 'L' : 'F';
        // The child leaves with _exit, which skips the exit handlers and static destructors it
        // inherited from the test process.
        if (write(Pipe[1], &Report, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting ends the
    // pipe: poll returns at once and read gives 0, instead of the wait running its full 5 seconds.
    close(Pipe[1]);
    pollfd Ready{Pipe[0], POLLIN, 0};
    char Report = 0;
    const bool Got = poll(&Ready, 1, 5000) == 1 && read(Pipe[0], &Report, 1) == 1;
    close(Pipe[0]);
    if (Got && Report == 'L') return Child;
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
    return -1;
}
#endif

} // namespace

TEST_F(FileLock, ASecondOpeningIsBusyUntilTheFirstLetsGo) {
    auto First = std::make_unique<TFileLock>();
    ASSERT_EQ(First->TryLock(Path), TFileLock::TResult::Locked);
    EXPECT_TRUE(First->Locked());
    EXPECT_EQ(TFileLock::HolderOf(Path), static_cast<long>(getpid()));

    TFileLock Second;
    EXPECT_EQ(Second.TryLock(Path), TFileLock::TResult::Busy);
    EXPECT_FALSE(Second.Locked());
    EXPECT_EQ(TFileLock::HolderOf(Path), static_cast<long>(getpid())) << "a busy try keeps the id";

    // Destroying the object without calling Unlock has to release the lock too.
    First.reset();
    EXPECT_EQ(TFileLock::HolderOf(Path), 0) << "the id goes with the lock";
    EXPECT_TRUE(fs::exists(Path)) << "the file stays: removing it would race with a new holder";
    // The object that was refused above can try again, and also lock once more after its own
    // Unlock.
    EXPECT_EQ(Second.TryLock(Path), TFileLock::TResult::Locked);
    Second.Unlock();
    EXPECT_FALSE(Second.Locked());
    EXPECT_EQ(Second.TryLock(Path), TFileLock::TResult::Locked);
}

#ifndef _WIN32
TEST_F(FileLock, AKilledHolderLeavesNoLockOnlyItsId) {
    // Written by a holder that crashed before this run.
    std::ofstream(Path) << "999999\n";
    const pid_t Child = ChildHolding(Path);
    ASSERT_GT(Child, 0);
    TFileLock Lock;
    EXPECT_EQ(Lock.TryLock(Path), TFileLock::TResult::Busy);
    // The child's id must have replaced the 999999 left in the file.
    EXPECT_EQ(TFileLock::HolderOf(Path), static_cast<long>(Child));

    ASSERT_EQ(kill(Child, SIGKILL), 0);
    // Waiting for the child's end makes sure the system has closed its files, and so dropped the
    // lock, before the next try.
    ASSERT_EQ(waitpid(Child, nullptr, 0), Child);
    EXPECT_EQ(TFileLock::HolderOf(Path), static_cast<long>(Child)) << "nobody emptied the file";
    // The dead child's id is still in the file, yet the try succeeds: the lock decides who holds
    // it, not the number written there.
    EXPECT_EQ(Lock.TryLock(Path), TFileLock::TResult::Locked);
    EXPECT_EQ(TFileLock::HolderOf(Path), static_cast<long>(getpid()));
}
#endif

TEST_F(FileLock, AFileThatCannotBeOpenedFails) {
    TFileLock Lock;
    // The folder "missing" is never created, so the file can be neither opened nor created.
    EXPECT_EQ(Lock.TryLock((Folder / "missing" / "ftpserv.lock").string()),
              TFileLock::TResult::Failed);
#ifdef _WIN32
    EXPECT_FALSE(Lock.Error().empty()) << "the system's text";
#else
    EXPECT_EQ(Lock.Error(), "No such file or directory");
#endif
    EXPECT_FALSE(Lock.Locked());
    EXPECT_EQ(TFileLock::HolderOf((Folder / "missing" / "ftpserv.lock").string()), 0);
}
