/*
 * Turns the TLS settings into a context ready for the server, or into none with the reason logged,
 * so that the caller can start without TLS. When no file is named, it takes the program's own pair
 * from the data folder and makes that pair first if needed. Both ways then meet at the same step,
 * which builds the context from two paths.
 */
#include "app/certificate.h"

#include "platform/tls.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

std::shared_ptr<TTlsContext> LoadCertificate(const TTlsSettings& Settings,
                                             const QString& DataFolder,
                                             const std::function<void(const std::string&)>& Log) {
    std::string Certificate = Settings.CertificateFile;
    std::string Key = Settings.KeyFile;
    try {
        if (Certificate.empty() && Key.empty()) {
            const QDir Folder(DataFolder);
            Certificate = Folder.filePath(OwnCertificateName).toUtf8().toStdString();
            Key = Folder.filePath(OwnKeyName).toUtf8().toStdString();
            // Made only when both files are missing, so a certificate or key that is still there
            // is not overwritten.
            if (!QFile::exists(QString::fromUtf8(Certificate)) &&
                !QFile::exists(QString::fromUtf8(Key))) {
                const std::string Host = QSysInfo::machineHostName().toStdString();
                TTlsContext::CreateSelfSigned(
                    Certificate, Key,
                    {Host.empty() ? "localhost" : Host, "localhost", "127.0.0.1", "::1"});
                Log("! TLS: made the self-signed certificate " + Certificate);
            }
        } else if (Certificate.empty() || Key.empty()) {
            // Half a pair is caught below like any other TLS error.
            throw ETlsError("[TLS] needs both CertificateFile and KeyFile");
        }
        auto Context = std::make_shared<TTlsContext>(Certificate, Key);
        Log("! TLS certificate " + Certificate + ", SHA-256 fingerprint " + Context->Fingerprint());
        // lftp switches to TLS by itself and refuses a certificate nobody it knows signed.
        Log("! lftp trusts it with: set ssl:ca-file " + Certificate +
            " (or set ssl:verify-certificate/" + Context->Sha1Fingerprint() + " no)");
        return Context;
    } catch (const ETlsError& E) {
        Log("! TLS is off: " + E.Message());
        return nullptr;
    }
}
