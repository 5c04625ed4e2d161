// Fuzz target: home, current directory and argument (separated by line feeds) through
// AssignCurrentDir, BuildFilePath and IsInsideHome. Whatever BuildFilePath returns must lie
// inside the home, textually and on the scratch disk the drive is mapped to.
#include "engine/ftp_ctrl_socket.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"
#include "platform/win_fs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

[[noreturn]] void Fail(const char* What, const std::string& Detail) {
    std::fprintf(stderr, "%s: %s\n", What, Detail.c_str());
    std::abort();
}

const TWinFileSystem& ScratchDisk() {
    static const TWinFileSystem* Disk = [] {
        static char Template[] = "/tmp/fuzz-paths-XXXXXX";
        const std::string Root = mkdtemp(Template);
        for (const char* Folder : {"/home", "/home/sub", "/other", "/home/sub/deep"})
            mkdir((Root + Folder).c_str(), 0755);
        TDriveMap Drives;
        Drives.Map('C', Root);
        return new TWinFileSystem(Drives);
    }();
    return *Disk;
}

bool BeginsWith(const std::string& Text, const std::string& Prefix) {
    return Text.compare(0, Prefix.size(), Prefix) == 0;
}

} // namespace

namespace {

// One argument against one way of naming paths.
void Check(TPathStyle Style, const std::string& Home, const std::string& Current,
           const std::string& Argument) {
    TFtpCtrlSocket Session(nullptr);
    Session.PathStyle = Style;
    Session.HomePath = Home;
    Session.CurrentDir = Current;
    try {
        AssignCurrentDir(Session, Argument);
        const std::string& Dir = Session.CurrentDir;
        if (Dir != Current && !IsUncPath(Dir) && (Dir.empty() || Dir.back() != '\\'))
            Fail("a current directory without its closing backslash", Dir);
    } catch (const Exception&) {
        if (Session.CurrentDir != Current) Fail("a refusal changed the directory", Argument);
    }

    Session.CurrentDir = Current;
    std::string Result;
    try {
        Result = BuildFilePath(Session, Argument);
    } catch (const Exception&) {
        return;
    }
    if (!IsInsideHome(Session, Result)) Fail("outside the home", Result);
    if (!BeginsWith(UpperCase(NormalisePath(Result)), UpperCase(NormalisePath(Home))))
        Fail("not below the normalised home", Result);
    // On the scratch disk (no folders that differ only in case) the entry reached must lie in
    // the home's folder too.
    const auto HostHome = ScratchDisk().HostPath(NormalisePath(Home));
    const auto HostResult = ScratchDisk().HostPath(Result);
    // (Slashes inside a home or current directory only come from a host; the server's own
    // check on the host catches what they could do.)
    const bool EngineMade = (Home + Current).find('/') == std::string::npos;
    // A name that is not on the disk reaches nothing; its spelling may differ from the home's.
    const bool Reached = ScratchDisk().FileExists(Result) || ScratchDisk().DirectoryExists(Result);
    if (EngineMade && Reached && HostHome && HostResult &&
        !BeginsWith(*HostResult + "/", *HostHome + "/"))
        Fail("reached outside the home on disk", Result + " -> " + *HostResult);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string Input(reinterpret_cast<const char*>(Data), Size);
    const std::size_t First = Input.find('\n');
    const std::size_t Second = First == std::string::npos ? First : Input.find('\n', First + 1);
    const std::string Home = First == std::string::npos ? "C:\\home\\" : Input.substr(0, First);
    const std::string Current = Second == std::string::npos
                                    ? "C:\\home\\sub\\"
                                    : Input.substr(First + 1, Second - First - 1);
    const std::string Argument = Second == std::string::npos ? Input : Input.substr(Second + 1);
    for (const TPathStyle Style : {TPathStyle::Drive, TPathStyle::Home})
        Check(Style, Home, Current, Argument);
    return 0;
}
