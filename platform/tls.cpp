/*
 * Drives OpenSSL for the server end of a socket and turns its results into byte counts, a TTlsWait
 * or an ETlsError. A context loads the certificate and key, and connections built from it
 * handshake first and then read and write; a call that cannot finish goes through WaitOf and is
 * repeated once the socket is ready. OpenSSL's error queue belongs to the thread, not the
 * connection, so the I/O methods empty it before they start. A control connection stamps a mark
 * into its sessions, by the ticket callback or at the end of the handshake, and Resumes looks for
 * that mark in a data connection's session.
 */
#include "platform/tls.h"

#include "platform/file_owner.h"
#include "platform/transport.h"

#ifdef _WIN32
#include "platform/win32_text.h"

#include <windows.h>

#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The reason of the last OpenSSL error, or of errno when there is none.
std::string LastError() {
    // Takes the earliest entry of the thread's queue, the one nearest the cause, and drops the
    // rest so that a later failure does not report them.
    const unsigned long Code = ERR_get_error();
    ERR_clear_error();
    if (Code == 0) return errno != 0 ? std::strerror(errno) : "unknown error";
    if (ERR_SYSTEM_ERROR(Code)) return std::strerror(ERR_GET_REASON(Code)); // e.g. a missing file
    const char* Reason = ERR_reason_error_string(Code);
    return Reason ? Reason : "error " + std::to_string(Code);
}

[[noreturn]] void Fail(const std::string& What) {
    throw ETlsError(What + ": " + LastError());
}

// What a call that did not finish waits for; any other outcome is a failure of What.
TTlsWait WaitOf(int Error, const char* What) {
    // The wait follows the error, not the operation: a write can need incoming bytes first, and a
    // read can need to send.
    if (Error == SSL_ERROR_WANT_READ) return TTlsWait::Read;
    if (Error == SSL_ERROR_WANT_WRITE) return TTlsWait::Write;
    Fail(What);
}

// The slot is registered once, at the first call; the constructor that stores the connection and
// the callback that looks it up must use the same number.
int ConnectionIndex() {
    static const int Index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return Index;
}

// A ticket made on a control connection carries its mark, so a data connection that resumes
// from it can be told to belong to it.
int MarkTicket(SSL* Ssl, void*) {
    if (const auto* Connection =
            static_cast<const TTlsConnection*>(SSL_get_ex_data(Ssl, ConnectionIndex())))
        Connection->MarkSession();
    // 1 lets OpenSSL go on with the ticket; 0 would break off the connection.
    return 1;
}

// Two digits for a byte and colons between: 0xAB, 0x05 gives "AB:05", since 0xAB >> 4 is 10 ('A')
// and 0xAB & 15 is 11 ('B'). No bytes give an empty text.
std::string Hex(const unsigned char* Bytes, unsigned Size) {
    static const char Digits[] = "0123456789ABCDEF";
    std::string Text;
    for (unsigned I = 0; I < Size; ++I) {
        if (I > 0) Text += ':';
        Text += Digits[Bytes[I] >> 4];
        Text += Digits[Bytes[I] & 15];
    }
    return Text;
}

// The certificate stands as issuer and subject at once, as it signs itself. Values such as "hash"
// are worked out from its content, so the public key must be set before this is called.
// X509_add_ext stores a copy, hence the free here.
void AddExtension(X509* Certificate, int Nid, const std::string& Value) {
    X509V3_CTX Context;
    X509V3_set_ctx_nodb(&Context);
    X509V3_set_ctx(&Context, Certificate, Certificate, nullptr, nullptr, 0);
    X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value.c_str());
    if (!Extension) Fail("certificate extension " + Value);
    X509_add_ext(Certificate, Extension, -1);
    X509_EXTENSION_free(Extension);
}

bool IsAddress(const std::string& Name) {
    // "localhost" counts as a name whatever CanonicalAddress makes of it.
    return Name != "localhost" && !TTransport::CanonicalAddress(Name).empty();
}

#ifdef _WIN32


// Nobody else may open the file while it is written, so a key is never readable by others,
// not even before its rights are set.
bool WritePemFile(const std::string& File, bool OwnerOnly, const char* Bytes, std::size_t Size,
                  std::string& Error) {
    const std::optional<std::wstring> Path = WideOf(File);
    if (!Path) {
        Error = "the name is no UTF-8";
        return false;
    }
    // Share mode 0 keeps other opens out until CloseHandle; WRITE_DAC is the right to change the
    // access list through this handle.
    const HANDLE Handle = CreateFileW(Path->c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
        Error = SystemErrorText(GetLastError());
        return false;
    }
    // The rights are set before the first byte is written, and when that fails nothing is written.
    // Code keeps the first failure, as CloseHandle may replace the last error.
    DWORD Code = OwnerOnly ? LetInUserAlone(Handle) : ERROR_SUCCESS;
    DWORD Written = 0;
    if (Code == ERROR_SUCCESS &&
        !WriteFile(Handle, Bytes, static_cast<DWORD>(Size), &Written, nullptr))
        Code = GetLastError();
    else if (Code == ERROR_SUCCESS && Written != Size)
        Code = ERROR_HANDLE_DISK_FULL;
    CloseHandle(Handle);
    if (Code == ERROR_SUCCESS) return true;
    Error = SystemErrorText(Code);
    return false;
}

#else

// Through a descriptor opened with the mode, so a key is never readable by others, not even for
// a moment.
bool WritePemFile(const std::string& File, bool OwnerOnly, const char* Bytes, std::size_t Size,
                  std::string& Error) {
    const mode_t Mode = OwnerOnly ? 0600 : 0644;
    const std::optional<TFileOwner> Owner = OwnerToKeep(File);
    // The mode given here counts only for a new file and is cut by the umask; fchmod repeats it
    // for a file that was there already, before any content is written.
    const int Handle = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
    if (Handle < 0) {
        Error = std::strerror(errno);
        return false;
    }
    // The key stays readable by whoever owns the folder it is made in.
    if (Owner && MayLeaveTo(*Owner))
        ::fchown(Handle, static_cast<uid_t>(Owner->User), static_cast<gid_t>(Owner->Group));
    ::fchmod(Handle, Mode);
    // write may take only a part: of 300 bytes with 100 taken, 200 remain and Bytes moves on by
    // 100. An interrupted call is repeated, while a result of 0 ends the loop as an error instead
    // of spinning.
    while (Size > 0) {
        const ssize_t Put = ::write(Handle, Bytes, Size);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) {
            Error = Put < 0 ? std::strerror(errno) : "nothing written";
            ::close(Handle);
            return false;
        }
        Bytes += Put;
        Size -= static_cast<std::size_t>(Put);
    }
    // Some file systems report a failed write only on closing, so success depends on this result
    // too.
    if (::close(Handle) == 0) return true;
    Error = std::strerror(errno);
    return false;
}

#endif

// Pem writes into a memory BIO, whose bytes then go to the file.
template <typename Write>
void WritePem(const std::string& File, bool OwnerOnly, const char* What, Write&& Pem) {
    // The file is opened only after the encoding succeeded, so a failed encoding leaves an
    // existing file as it was. Bytes points into Memory and is valid only as long as that lives.
    const std::unique_ptr<BIO, decltype(&BIO_free)> Memory(BIO_new(BIO_s_mem()), BIO_free);
    if (!Memory || Pem(Memory.get()) != 1) Fail(std::string(What) + " " + File);
    char* Bytes = nullptr;
    const long Size = BIO_get_mem_data(Memory.get(), &Bytes);
    std::string Error;
    if (!WritePemFile(File, OwnerOnly, Bytes, static_cast<std::size_t>(Size), Error))
        throw ETlsError(std::string(What) + " " + File + ": " + Error);
}

} // namespace

// ---------------------------------------------------------------- the context

TTlsContext::TTlsContext(const std::string& CertificateFile, const std::string& KeyFile) {
    FContext = SSL_CTX_new(TLS_server_method());
    if (!FContext) Fail("TLS");
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    // TLS 1.2 with authenticated encryption and forward secrecy only, as TLS 1.3 has it: no
    // CBC with SHA-1, no RSA key exchange.
    SSL_CTX_set_cipher_list(FContext, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20");
    // With SSL_OP_IGNORE_UNEXPECTED_EOF a peer that goes away without close_notify reads as closed
    // (0) instead of raising ETlsError. SSL_OP_ENABLE_KTLS is what allows KernelSends to become
    // true.
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_ENABLE_KTLS);
    // Our send queue moves and is written in parts; idle connections give their buffers back.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                   SSL_MODE_RELEASE_BUFFERS);
    // Data connections resume the control connection's session, also hours into it.
    static const unsigned char SessionContext[] = "ftp";
    // The length leaves out the terminating zero: 3 bytes.
    SSL_CTX_set_session_id_context(FContext, SessionContext, sizeof SessionContext - 1);
    SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_timeout(FContext, 24 * 60 * 60);
    SSL_CTX_set_session_ticket_cb(FContext, MarkTicket, nullptr, nullptr);
    // A constructor that throws runs no destructor, so the context has to be freed here.
    try {
        if (SSL_CTX_use_certificate_chain_file(FContext, CertificateFile.c_str()) != 1)
            Fail("certificate " + CertificateFile);
        if (SSL_CTX_use_PrivateKey_file(FContext, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            Fail("key " + KeyFile);
        if (SSL_CTX_check_private_key(FContext) != 1)
            Fail("key " + KeyFile + " and certificate " + CertificateFile);
    } catch (...) {
        SSL_CTX_free(FContext);
        throw;
    }
    // SHA-256 gives 32 bytes, so 64 digits and 31 colons, 95 characters; SHA-1 gives 20 bytes and
    // 59 characters.
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned Size = 0;
    X509_digest(SSL_CTX_get0_certificate(FContext), EVP_sha256(), Digest, &Size);
    FFingerprint = Hex(Digest, Size);
    X509_digest(SSL_CTX_get0_certificate(FContext), EVP_sha1(), Digest, &Size);
    FSha1Fingerprint = Hex(Digest, Size);
    RAND_bytes(FSecret.data(), static_cast<int>(FSecret.size()));
}

// HMAC-SHA-256 of Identity under FSecret, cut from 32 bytes to the first 16. The secret belongs to
// one context, so marks from different contexts do not match.
TTlsMark TTlsContext::MarkOf(const std::string& Identity) const {
    unsigned char Digest[EVP_MAX_MD_SIZE];
    std::size_t Size = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, FSecret.data(), FSecret.size(),
              reinterpret_cast<const unsigned char*>(Identity.data()), Identity.size(), Digest,
              sizeof Digest, &Size);
    TTlsMark Mark{};
    std::memcpy(Mark.data(), Digest, Mark.size());
    return Mark;
}

TTlsContext::~TTlsContext() {
    SSL_CTX_free(FContext);
}

void TTlsContext::CreateSelfSigned(const std::string& CertificateFile, const std::string& KeyFile,
                                   const std::vector<std::string>& Names) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key(EVP_EC_gen("P-256"),
                                                                  EVP_PKEY_free);
    if (!Key) Fail("key");
    const std::unique_ptr<X509, decltype(&X509_free)> Certificate(X509_new(), X509_free);
    X509* Cert = Certificate.get();
    // Versions count from zero: 2 is X.509 v3, which extensions need.
    X509_set_version(Cert, 2);
    unsigned char Serial[16];
    RAND_bytes(Serial, sizeof Serial);
    Serial[0] &= 0x7F; // positive
    BIGNUM* Number = BN_bin2bn(Serial, sizeof Serial, nullptr);
    BN_to_ASN1_INTEGER(Number, X509_get_serialNumber(Cert));
    BN_free(Number);
    // Valid from an hour ago, so a client whose clock is a little slow accepts it at once. The end
    // is 3650 days ahead, 315,360,000 seconds, which fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notBefore(Cert), -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 10L * 365 * 24 * 60 * 60);
    X509_NAME* Subject = X509_get_subject_name(Cert);
    // Without names the subject is "localhost" and no alternative names are added.
    const std::string Common = Names.empty() ? "localhost" : Names.front();
    X509_NAME_add_entry_by_txt(Subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(Common.c_str()), -1, -1, 0);
    X509_set_issuer_name(Cert, Subject);
    X509_set_pubkey(Cert, Key.get());
    // As "openssl req -x509" makes them, so that clients take it as its own trust anchor, plus
    // the names it is reached by.
    AddExtension(Cert, NID_basic_constraints, "critical,CA:TRUE");
    // Must come before the authority key identifier, which copies this one from the same
    // certificate.
    AddExtension(Cert, NID_subject_key_identifier, "hash");
    AddExtension(Cert, NID_authority_key_identifier, "keyid:always");
    std::string AltNames;
    // Two host names "localhost" and "nas" become "DNS:localhost,DNS:nas".
    for (const std::string& Name : Names) {
        if (!AltNames.empty()) AltNames += ',';
        AltNames += IsAddress(Name) ? "IP:" : "DNS:";
        AltNames += Name;
    }
    if (!AltNames.empty()) AddExtension(Cert, NID_subject_alt_name, AltNames);
    // Signing comes last, because the signature covers all fields and extensions set above.
    if (X509_sign(Cert, Key.get(), EVP_sha256()) == 0) Fail("certificate");
    WritePem(KeyFile, true, "key", [&](BIO* Out) {
        return PEM_write_bio_PrivateKey(Out, Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    WritePem(CertificateFile, false, "certificate",
             [&](BIO* Out) { return PEM_write_bio_X509(Out, Cert); });
}

// ---------------------------------------------------------------- one connection

TTlsConnection::TTlsConnection(TTlsContext& Context, TSocketHandle Handle, bool Control)
    : FControl(Control) {
    FSsl = SSL_new(Context.Handle());
    if (!FSsl) Fail("TLS");
    // A SOCKET fits an int, as OpenSSL takes it on Windows.
    SSL_set_fd(FSsl, static_cast<int>(Handle));
    SSL_set_accept_state(FSsl);
    // The callback finds this object by its address, so it must stay where it is while FSsl lives;
    // copying is deleted for the class.
    SSL_set_ex_data(FSsl, ConnectionIndex(), this);
    RAND_bytes(FFirstMark.data(), static_cast<int>(FFirstMark.size()));
    FMark = FFirstMark;
    // One ticket after the handshake, which clients keep for their data connections (wget,
    // lftp); more when MarkTickets asks. Data connections give none.
    SSL_set_num_tickets(FSsl, Control ? 1 : 0);
}

// The socket stays open: SSL_set_fd does not pass its ownership to OpenSSL.
TTlsConnection::~TTlsConnection() {
    SSL_free(FSsl);
}

// Does nothing on a data connection, so the mark in a resumed session stays as the control
// connection wrote it.
void TTlsConnection::MarkSession() const {
    if (FControl)
        SSL_SESSION_set1_ticket_appdata(SSL_get0_session(FSsl), FMark.data(), FMark.size());
}

bool TTlsConnection::Handshake(TTlsWait& Wait) {
    // SSL_get_error also looks at the queue, so an old entry would make a mere wait look like a
    // failure.
    ERR_clear_error();
    const int Result = SSL_do_handshake(FSsl);
    if (Result == 1) {
        FOpen = true;
        // A session kept in the server's cache rather than in a ticket is marked as well.
        MarkSession();
        Wait = TTlsWait::Nothing;
        return true;
    }
    Wait = WaitOf(SSL_get_error(FSsl, Result), "TLS handshake");
    return false;
}

long TTlsConnection::Read(void* Buffer, std::size_t Size, TTlsWait& Wait) {
    ERR_clear_error();
    std::size_t Got = 0;
    const int Result = SSL_read_ex(FSsl, Buffer, Size, &Got);
    Wait = TTlsWait::Nothing;
    if (Result == 1) return static_cast<long>(Got);
    const int Error = SSL_get_error(FSsl, Result);
    // The peer sent close_notify: an orderly end, not an error.
    if (Error == SSL_ERROR_ZERO_RETURN) return 0;
    Wait = WaitOf(Error, "TLS read");
    return -1;
}

// May take fewer bytes than Size. After -1 the same bytes must be offered again, though they may
// have moved in memory.
long TTlsConnection::Write(const void* Buffer, std::size_t Size, TTlsWait& Wait) {
    ERR_clear_error();
    std::size_t Sent = 0;
    const int Result = SSL_write_ex(FSsl, Buffer, Size, &Sent);
    Wait = TTlsWait::Nothing;
    if (Result == 1) return static_cast<long>(Sent);
    Wait = WaitOf(SSL_get_error(FSsl, Result), "TLS write");
    return -1;
}

bool TTlsConnection::Pending() const {
    // Also true for bytes of a record not yet decrypted, so a Read after it can still return -1.
    return SSL_has_pending(FSsl) == 1;
}

// Before the handshake is done SSL_shutdown would only fail. Its result is ignored, and the second
// clearing removes what it may have queued.
void TTlsConnection::Shutdown() {
    if (!FOpen) return;
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

bool TTlsConnection::KernelSends() const {
    return FOpen && BIO_get_ktls_send(SSL_get_wbio(FSsl)) == 1;
}

long TTlsConnection::SendFile(int File, long Offset, std::size_t Size, TTlsWait& Wait) {
    ERR_clear_error();
    const ossl_ssize_t Sent = SSL_sendfile(FSsl, File, Offset, Size, 0);
    Wait = TTlsWait::Nothing;
    if (Sent > 0) return static_cast<long>(Sent);
    // A result of 0 is no progress either and raises ETlsError unless OpenSSL asks to wait for
    // writing.
    if (SSL_get_error(FSsl, static_cast<int>(Sent)) == SSL_ERROR_WANT_WRITE) {
        Wait = TTlsWait::Write;
        return -1;
    }
    Fail("TLS sendfile");
}

std::string TTlsConnection::Description() const {
    return std::string(SSL_get_version(FSsl)) + " " + SSL_get_cipher_name(FSsl);
}

// Before the handshake ends only the mark changes, and the handshake's tickets then carry it. TLS
// 1.2 cannot send a ticket afterwards, so its earlier sessions keep FFirstMark.
void TTlsConnection::MarkTickets(const TTlsMark& Mark) {
    FMark = Mark;
    if (FOpen && SSL_version(FSsl) == TLS1_3_VERSION) SSL_new_session_ticket(FSsl);
}

bool TTlsConnection::Resumes(const TTlsConnection& Control) const {
    if (!FOpen || SSL_session_reused(FSsl) != 1) return false;
    void* Data = nullptr;
    std::size_t Size = 0;
    SSL_SESSION_get0_ticket_appdata(SSL_get0_session(FSsl), &Data, &Size);
    // Sizes are compared first, so a session without a mark (Size 0, not 16) never reaches memcmp.
    // Both marks count, as the client may resume a session from before or after MarkTickets.
    const auto Carries = [&](const TTlsMark& Mark) {
        return Size == Mark.size() && std::memcmp(Data, Mark.data(), Mark.size()) == 0;
    };
    return Carries(Control.FFirstMark) || Carries(Control.FMark);
}
