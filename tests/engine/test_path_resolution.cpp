// Current-directory assignment, file-path building and the home-directory test.
#include "engine/ftp_ctrl_socket.h"
#include "engine/path_resolution.h"

#include <gtest/gtest.h>

namespace {

// Assign and Build both turn a thrown Exception into its message, so a single Expected string can
// state a path or a refusal and one loop can check both kinds of row.
struct Case {
    std::string Argument;
    std::string Expected; // the new directory or path, or the error message
};

// Each call makes its own session, so no row sees the directory an earlier row set. HomePath is
// not assigned here, so the results rest on the home a new session starts with.
std::string Assign(const std::string& Current, const std::string& Argument) {
    TFtpCtrlSocket Session(nullptr);
    Session.CurrentDir = Current;
    try {
        AssignCurrentDir(Session, Argument);
        return Session.CurrentDir;
    } catch (const Exception& E) {
        // Every row that expects an error also checks that CurrentDir was not half changed. EXPECT
        // is needed here because the ASSERT macros return without a value and cannot stand in a
        // function that returns a string.
        EXPECT_EQ(Session.CurrentDir, Current) << "a refusal must leave the directory alone";
        return E.Message();
    }
}

std::string Build(const std::string& Current, const std::string& Home,
                  const std::string& Argument) {
    TFtpCtrlSocket Session(nullptr);
    Session.CurrentDir = Current;
    // Unlike Assign, this sets the home explicitly, because the outcome depends on both: the
    // argument is resolved against the current directory and the result must lie inside the home.
    Session.HomePath = Home;
    try {
        return BuildFilePath(Session, Argument);
    } catch (const Exception& E) {
        return E.Message();
    }
}

} // namespace

TEST(AssignCurrentDir, FromTempFollowsTheTable) {
    const Case Cases[] = {
        {"sub", "C:\\TEMP\\sub\\"},
        {"sub\\deeper\\", "C:\\TEMP\\sub\\deeper\\"},
        // From the root unless that lies outside the home (here C:\TEMP\): then from the home.
        {"\\pub", "C:\\TEMP\\pub\\"},
        {"\\", "C:\\TEMP\\"},
        {"\\TEMP\\sub", "C:\\TEMP\\sub\\"},
        {"C:\\pub", "C:\\pub\\"},
        {"..", "C:\\"},
        {".", "C:\\TEMP\\"},
        {"", "C:\\TEMP\\"},
        {"D:\\data", "D:\\data\\"},
        {"d:", "d:\\"},
        {"C:", "C:\\TEMP\\"},
        {"c:sub", "c:\\TEMP\\sub\\"},
        {"D:sub", "Cannot accept path not relative to current directory"},
        {"sub:x", "Invalid directory name syntax"},
        {"C:\\x:y", "Invalid directory name syntax"},
        // "." and ".." anywhere; the folder is normalised when it is set.
        {"..\\x", "C:\\x\\"},
        {"\\x\\.\\y", "C:\\TEMP\\x\\y\\"},
        {"sub\\..\\..\\..", "C:\\"},
        {"sub\\..", "C:\\TEMP\\"},
        {"...", "C:\\TEMP\\...\\"},
        {"\\\\srv\\share", "Cannot accept UNC path"},
        {std::string("sub\0x", 5), "Invalid directory name syntax"},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(Assign("C:\\TEMP\\", C.Argument), C.Expected) << "argument: " << C.Argument;
}

TEST(AssignCurrentDir, ForAHomeAtTheDriveRootABackslashIsTheRoot) {
    TFtpCtrlSocket Session(nullptr);
    Session.HomePath = "C:\\";
    Session.CurrentDir = "C:\\a\\";
    AssignCurrentDir(Session, "\\pub");
    EXPECT_EQ(Session.CurrentDir, "C:\\pub\\");
    AssignCurrentDir(Session, "..");
    EXPECT_EQ(Session.CurrentDir, "C:\\") << "a step up is no path from the top";
}

TEST(AssignCurrentDir, DotDotStaysAtTheRootAndClimbsOneLevel) {
    EXPECT_EQ(Assign("C:\\", ".."), "C:\\");
    // A lone ".." takes the last component off the stored text. The stored ".." itself is what
    // goes, leaving C:\TEMP\sub\, whereas resolving the whole path first would have ended at C:\.
    EXPECT_EQ(Assign("C:\\TEMP\\sub\\..\\", ".."), "C:\\TEMP\\sub\\");
    EXPECT_EQ(Assign("C:\\a\\b\\c\\", ".."), "C:\\a\\b\\");
}

TEST(BuildFilePath, InsideTempFollowsTheTable) {
    // The home check works on the resolved path, but the returned path keeps its dots:
    // "sub/../a.txt" comes back as C:\TEMP\sub\..\a.txt. "sub/../../TEMP2/x" resolves to
    // C:\TEMP2\x, which begins with the same letters as the home and is still outside it.
    const Case Cases[] = {
        {"a.txt", "C:\\TEMP\\a.txt"},
        {"sub/a.txt", "C:\\TEMP\\sub\\a.txt"},
        {"/TEMP/a.txt", "C:\\TEMP\\a.txt"},
        {"c:/TEMP/a.txt", "C:\\TEMP\\a.txt"},
        {"c:a.txt", "C:\\TEMP\\a.txt"},
        {"", "C:\\TEMP\\"},
        {"*.txt", "C:\\TEMP\\*.txt"},
        {"sub/../a.txt", "C:\\TEMP\\sub\\..\\a.txt"},
        {"a.txt ", "C:\\TEMP\\a.txt "},
        {"../a.txt", "No permission"},
        {"/boot.ini", "C:\\TEMP\\boot.ini"}, // "/" is the home when the root is outside it
        {"/../x", "No permission"},
        {"C:/boot.ini", "No permission"},
        {"//srv/share/f", "No permission"},
        {"D:x", "No current dir for 'D:'"},
        {"sub/../../TEMP2/x", "No permission"},
        {std::string("a\0/../../x", 10), "No permission"},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(Build("C:\\TEMP\\", "C:\\TEMP\\", C.Argument), C.Expected)
            << "argument: " << C.Argument;
}

// lftp takes "C:/TEMP/" for a relative path and joins it to its current folder.
TEST(PathResolution, ADriveInsideAPathStartsItAfresh) {
    // Everything before the last drive is dropped, so C:\TEMP\C:\TEMP\sub is read as C:\TEMP\sub.
    // The drive must be a single letter right after a backslash, which "CD:" is not.
    const Case Folders[] = {
        {"C:\\TEMP\\C:\\TEMP\\sub", "C:\\TEMP\\sub\\"},
        {"C:\\TEMP\\sub\\C:\\TEMP\\sub\\deeper", "C:\\TEMP\\sub\\deeper\\"},
        {"\\C:\\pub", "C:\\pub\\"},
        {"sub\\D:", "D:\\"},
        {"sub\\CD:\\x", "Invalid directory name syntax"}, // no drive letter
    };
    for (const Case& C : Folders)
        EXPECT_EQ(Assign("C:\\TEMP\\", C.Argument), C.Expected) << "argument: " << C.Argument;
    // The home check sees the path after the fresh start: C:/TEMP/C:/boot.ini counts as
    // C:\boot.ini and is refused, although its text begins with the home.
    const Case Files[] = {
        {"C:/TEMP/C:/TEMP/sub/a.txt", "C:\\TEMP\\sub\\a.txt"},
        {"/C:/TEMP/a.txt", "C:\\TEMP\\a.txt"},
        {"C:/TEMP/C:/boot.ini", "No permission"},
        {"C:/TEMP/D:/x", "No permission"},
    };
    for (const Case& C : Files)
        EXPECT_EQ(Build("C:\\TEMP\\", "C:\\TEMP\\", C.Argument), C.Expected)
            << "argument: " << C.Argument;
}

TEST(BuildFilePath, ComparesTheDriveOfACurrentDirExactly) {
    // Both spellings of the argument report 'C:', so its letter is raised to upper case and then
    // compared as it is with the stored "c:". A current directory kept with a small drive letter
    // therefore never matches.
    EXPECT_EQ(Build("c:\\TEMP\\", "C:\\TEMP\\", "c:a.txt"), "No current dir for 'C:'");
    EXPECT_EQ(Build("c:\\TEMP\\", "C:\\TEMP\\", "C:a.txt"), "No current dir for 'C:'");
}

TEST(IsInsideHome, NormalisesAndIgnoresCase) {
    TFtpCtrlSocket Session(nullptr);
    Session.HomePath = "C:\\ftp";
    EXPECT_TRUE(IsInsideHome(Session, "C:\\ftp\\"));
    EXPECT_TRUE(IsInsideHome(Session, "c:\\FTP\\sub\\file"));
    EXPECT_TRUE(IsInsideHome(Session, "C:\\ftp\\sub\\..\\x"));
    EXPECT_FALSE(IsInsideHome(Session, "C:\\ftp2\\"));
    EXPECT_FALSE(IsInsideHome(Session, "C:\\ftp\\..\\x"));
    // Steps above the root are dropped, so this resolves to C:\ftp2 and not to something inside
    // the home.
    EXPECT_FALSE(IsInsideHome(Session, "C:\\ftp\\..\\..\\..\\ftp2"));
}

TEST(PathHelpers, DrivePartAndSlashConversion) {
    EXPECT_EQ(DrivePart("C:\\x"), "C:");
    EXPECT_EQ(DrivePart("?:"), "?:");
    EXPECT_EQ(DrivePart("\\\\srv\\share\\dir"), "\\\\srv\\share");
    EXPECT_EQ(DrivePart("\\\\srv\\share\\"), "\\\\srv\\share");
    EXPECT_EQ(DrivePart("\\\\srv"), "\\\\srv");
    EXPECT_EQ(DrivePart("x"), "");
    EXPECT_TRUE(IsUncPath("\\\\a"));
    EXPECT_FALSE(IsUncPath("\\a"));
    EXPECT_EQ(SlashesToBackslashes("a/b\\c/"), "a\\b\\c\\");
    EXPECT_EQ(BackslashesToSlashes("C:\\a/b\\"), "C:/a/b/");
    // "." and the empty part between two backslashes vanish, the first two ".." take off b and a,
    // the third stays at the root, and c follows. A closing backslash is added.
    EXPECT_EQ(NormalisePath("C:\\a\\.\\\\b\\..\\..\\..\\c"), "C:\\c\\");
}
