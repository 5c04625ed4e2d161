// Fuzz target: "FTPUSERS.DAT" of any length and content through LoadUserTable and SaveUserTable.
// A short file is refused with EInOutError and keeps the records read before the gap; a full
// one loads and saves back byte for byte, whatever follows its 250th record included; no value
// exceeds its room.
#include "app/user_table.h"
#include "platform/exception.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// Widening the first factor makes the product a std::size_t, the type it is compared with below.
constexpr std::size_t FileSize = std::size_t{UserRecordSize} * UserRecordCount;

[[noreturn]] void Fail(const char* What, std::size_t Size) {
    std::fprintf(stderr, "%s (file of %zu bytes)\n", What, Size);
    std::abort();
}

const std::string& ScratchFolder() {
    static const std::string Folder = [] {
        // mkdtemp writes the chosen name into this array, so it must be writable; the static
        // folder is made once and shared by every input.
        static char Template[] = "/tmp/fuzz-user-file-XXXXXX";
        return std::string(mkdtemp(Template));
    }();
    return Folder;
}

void WriteFile(const std::string& Path, const std::uint8_t* Data, std::size_t Size) {
    // Truncation matters because inputs reuse one path: the tail of a longer predecessor would
    // make a short file look complete.
    std::ofstream File(Path, std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

std::string ReadFile(const std::string& Path) {
    std::ifstream File(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(File), {});
}

bool WithinRoom(const TFtpUserRec& Record) {
    return Record.Name().size() <= TFtpUserRec::NameMax &&
           Record.Password().size() <= TFtpUserRec::PasswordMax &&
           Record.Path().size() <= TFtpUserRec::PathMax &&
           Record.Rights().size() <= TFtpUserRec::RightsMax;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string Input = ScratchFolder() + "/FTPUSERS.DAT";
    const std::string Output = ScratchFolder() + "/saved.dat";
    WriteFile(Input, Data, Size);

    // Zeroed up front, so that a record the load never filled can be recognised below by its zero
    // bytes.
    TUserTable Table{};
    bool Refused = false;
    try {
        LoadUserTable(Table, Input);
    } catch (const EInOutError&) {
        Refused = true;
    }
    if (Refused != (Size < FileSize)) Fail("refusal does not match the length", Size);

    // The division drops a partial record: a file of two and a half records gives 2, so the third
    // must still be all zero. The minimum keeps a longer file from counting past the table.
    const std::size_t Complete = std::min(Size, FileSize) / UserRecordSize;
    for (std::size_t I = 0; I < Table.size(); ++I) {
        const TFtpUserRec& Record = Table[I];
        if (!WithinRoom(Record)) Fail("a value longer than its field", Size);
        if (I < Complete) {
            if (std::memcmp(Record.Bytes.data(), Data + I * UserRecordSize, UserRecordSize) != 0)
                Fail("a record read differs from the file", Size);
        } else {
            for (const std::uint8_t Byte : Record.Bytes)
                if (Byte != 0) Fail("a record behind the gap was changed", Size);
        }
    }
    // After a refusal the table is only partly filled, so the round trip applies to complete files
    // alone.
    if (Refused) return 0;

    SaveUserTable(Table, Output);
    const std::string Saved = ReadFile(Output);
    // The comparison covers the whole input, not just FileSize, so bytes after the last record
    // must come back too. Sizes are compared first, which keeps memcmp within both buffers.
    if (Saved.size() != Size || std::memcmp(Saved.data(), Data, Size) != 0)
        Fail("saving did not reproduce the file", Size);
    return 0;
}
