// The address PASV names to clients outside our own networks, from [Data] PassiveAddress: an
// IPv4 address as it is, or a host name (a router's changing outside address) looked up at the
// start and every few minutes after.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QTimer;
class TFtpServer;

class TPassiveAddress : public QObject {
public:
    // Log gets a line for every address found and every one that could not be.
    TPassiveAddress(TFtpServer& Server, std::function<void(const std::string&)> Log,
                    QObject* Owner);
    // The setting as written; empty: the local address for everyone.
    void Start(const std::string& Setting);

private:
    void LookUp();
    void Found(const std::string& Address);

    TFtpServer& FServer;
    std::function<void(const std::string&)> FLog;
    std::string FName;
    QTimer* FTimer = nullptr; // owned as a Qt child
};
