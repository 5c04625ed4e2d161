// The server's TLS certificate: the one the settings name, or one the program makes for this
// machine beside FTPUSERS.DAT at its first start and keeps using.
#pragma once

#include "app/settings.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

class TTlsContext;

// The file names of the certificate made when the settings name none.
inline constexpr const char* OwnCertificateName = "ftpserv-cert.pem";
inline constexpr const char* OwnKeyName = "ftpserv-key.pem";

// The TLS context, or none when the certificate cannot be used; every outcome is told to Log
// as a line without date (the fingerprint, a certificate made, or why TLS is off).
std::shared_ptr<TTlsContext> LoadCertificate(const TTlsSettings& Settings,
                                             const QString& DataFolder,
                                             const std::function<void(const std::string&)>& Log);
