#include "platform/file_owner.h"

#include "platform/win32_text.h"

#include <vector>

#include <windows.h>

#include <aclapi.h>

// A file written on Windows belongs to whoever writes it; its folder's rights decide the rest.
std::optional<TFileOwner> OwnerToKeep(const std::string&) { return std::nullopt; }

bool MayLeaveTo(const TFileOwner&) { return true; }

std::string OwnerName(const TFileOwner& Owner) { return std::to_string(Owner.User); }

bool LeaveTo(const std::string&, const TFileOwner&) { return true; }

// Its folder may let others in (a portable folder): the file lets in the user alone.
unsigned long LetInUserAlone(void* File) {
    HANDLE Token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token)) return GetLastError();
    // Holds the structure and the id its Sid field points to, so it must live until the list is
    // built.
    alignas(TOKEN_USER) unsigned char User[256];
    DWORD Size = 0;
    const bool Got = GetTokenInformation(Token, TokenUser, User, sizeof User, &Size);
    // Read before CloseHandle, which may overwrite the error code.
    const DWORD Code = GetLastError();
    CloseHandle(Token);
    if (!Got) return Code;
    const PSID Sid = reinterpret_cast<const TOKEN_USER*>(User)->User.Sid;
    // An entry's declared size already includes the first four bytes of the id, so this sum is
    // slightly more than enough.
    std::vector<unsigned char> Acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(Sid));
    auto* Dacl = reinterpret_cast<PACL>(Acl.data());
    if (!InitializeAcl(Dacl, static_cast<DWORD>(Acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(Dacl, ACL_REVISION, FILE_ALL_ACCESS, Sid))
        return GetLastError();
    // The protected flag keeps the folder's inheritable entries out; without it they would be
    // merged in beside the user's own. The call returns its error code directly.
    return SetSecurityInfo(File, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, Dacl, nullptr);
}

bool KeepForOwnerAlone(const std::string& Path) {
    const std::optional<std::wstring> Wide = WideOf(Path);
    if (!Wide) return false;
    const HANDLE File = CreateFileW(Wide->c_str(), READ_CONTROL | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return false;
    const bool Done = LetInUserAlone(File) == ERROR_SUCCESS;
    CloseHandle(File);
    return Done;
}
