#include "app/passive_address.h"

#include "app/settings.h"
#include "engine/ftp_server.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTimer>

#include <chrono>

TPassiveAddress::TPassiveAddress(TFtpServer& Server, std::function<void(const std::string&)> Log,
                                 QObject* Owner)
    : QObject(Owner), FServer(Server), FLog(std::move(Log)) {}

void TPassiveAddress::Start(const std::string& Setting) {
    FName = Setting;
    FServer.PassiveAddress.clear();
    // A name given before is looked up no more.
    if (FTimer) FTimer->stop();
    if (FName.empty()) return;
    const std::string Literal = TCustomWSocket::CanonicalAddress(FName);
    if (!Literal.empty()) {
        // 227 carries IPv4 addresses only; IPv6 clients use EPSV, which names none.
        if (Literal.find(':') != std::string::npos)
            FLog("! PassiveAddress " + FName + " is no IPv4 address: the local address is used");
        else
            FServer.PassiveAddress = Literal;
        return;
    }
    if (!FTimer) {
        FTimer = new QTimer(this);
        connect(FTimer, &QTimer::timeout, this, [this] { LookUp(); });
    }
    FTimer->start(std::chrono::minutes(PassiveAddressLookupMinutes));
    LookUp();
}

void TPassiveAddress::LookUp() {
    // Qt asks the name server off the event loop: a slow one holds up no session.
    QHostInfo::lookupHost(QString::fromStdString(FName), this, [this](const QHostInfo& Info) {
        for (const QHostAddress& Address : Info.addresses())
            if (Address.protocol() == QAbstractSocket::IPv4Protocol) {
                Found(Address.toString().toStdString());
                return;
            }
        Found({});
    });
}

void TPassiveAddress::Found(const std::string& Address) {
    if (Address.empty()) {
        // The last address found stays in use; without one, the local address is.
        FLog("! PassiveAddress " + FName + " cannot be resolved");
        return;
    }
    if (Address == FServer.PassiveAddress) return;
    FServer.PassiveAddress = Address;
    FLog("! PassiveAddress " + FName + " is " + Address);
}
