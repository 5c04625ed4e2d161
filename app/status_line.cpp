#include "app/status_line.h"

#include "app/ftp_host.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QNetworkInterface>
#include <QPushButton>

namespace {

std::string Url(const char* Scheme, const QHostAddress& Address, std::uint16_t Port) {
    const QString Host = Address.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + Address.toString() + "]"
                             : Address.toString();
    return std::string(Scheme) + "://" + Host.toStdString() + ":" + std::to_string(Port) + "/";
}

// What a listener on Addr is reached at from elsewhere.
std::vector<QHostAddress> Reachable(const std::string& Addr) {
    const QHostAddress Listened(QString::fromStdString(Addr));
    const bool AnyIPv6 = Listened == QHostAddress(QHostAddress::AnyIPv6);
    const bool AnyIPv4 = Listened == QHostAddress(QHostAddress::AnyIPv4);
    if (!AnyIPv6 && !AnyIPv4) return {Listened};
    std::vector<QHostAddress> Found, Loopback;
    for (QHostAddress Address : QNetworkInterface::allAddresses()) {
        const bool IPv6 = Address.protocol() == QAbstractSocket::IPv6Protocol;
        if (IPv6 && AnyIPv4) continue;
        // A link-local address needs its interface named; nobody can type that in.
        if (IPv6 && Address.isLinkLocal()) continue;
        Address.setScopeId({});
        (Address.isLoopback() ? Loopback : Found).push_back(Address);
    }
    // IPv4 first: what most people are told.
    std::stable_sort(Found.begin(), Found.end(), [](const QHostAddress& A, const QHostAddress& B) {
        return A.protocol() == QAbstractSocket::IPv4Protocol &&
               B.protocol() != QAbstractSocket::IPv4Protocol;
    });
    return Found.empty() ? Loopback : Found;
}

} // namespace

std::vector<std::string> ServerUrls(const TFtpHost& Host) {
    const TFtpServer& Server = Host.Server();
    if (!Server.Active()) return {};
    std::vector<std::string> Urls;
    const std::vector<QHostAddress> Addresses = Reachable(Server.Addr);
    for (const QHostAddress& Address : Addresses)
        Urls.push_back(Url("ftp", Address, Server.ListeningPort()));
    if (TWSocket* Implicit = Server.ImplicitTlsWSocket()) try {
            const std::uint16_t Port = Implicit->GetSockName().Port;
            for (const QHostAddress& Address : Addresses)
                Urls.push_back(Url("ftps", Address, Port));
        } catch (const ESocketException&) {
        }
    return Urls;
}

TStatusLine::TStatusLine(TFtpHost& Host, QWidget* Parent) : QWidget(Parent), FHost(Host) {
    setObjectName("StatusLine");
    auto* Layout = new QHBoxLayout(this);
    Layout->setContentsMargins(4, 0, 4, 0);
    StateLabel = new QLabel(this);
    StateLabel->setObjectName("StateLabel");
    StateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    CopyButton = new QPushButton("Adresse kopieren", this);
    CopyButton->setObjectName("CopyAddressButton");
    Layout->addWidget(StateLabel, 1);
    Layout->addWidget(CopyButton);
    connect(CopyButton, &QPushButton::clicked, this, [this] {
        if (!FUrls.empty()) QGuiApplication::clipboard()->setText(QString::fromStdString(FUrls[0]));
    });
    connect(&Host, &TFtpHost::ServerStateChanged, this, &TStatusLine::Update);
    connect(&Host, &TFtpHost::ClientCountChanged, this, &TStatusLine::Update);
    connect(&Host, &TFtpHost::ShareChanged, this, &TStatusLine::Update);
    Update();
}

void TStatusLine::Update() {
    FUrls = ServerUrls(FHost);
    const int Sessions = FHost.Server().Active() ? FHost.Server().ClientCount() : 0;
    QString Text = FHost.Server().Active() ? "Server läuft" : "Server gestoppt";
    if (FHost.Server().Active())
        Text += Sessions == 1 ? " · 1 Sitzung" : QString(" · %1 Sitzungen").arg(Sessions);
    for (const std::string& Url : FUrls)
        Text += " · " + QString::fromStdString(Url);
    if (const std::string& Shared = FHost.SharedFolder(); !Shared.empty()) {
        const std::string& Rights = FHost.SharedRights();
        Text += " · freigegeben: " + QString::fromStdString(Shared) +
                (Rights == "a" ? " (alles)" : Rights == "w" ? " (nur hochladen)" : " (nur lesen)");
    }
    StateLabel->setText(Text);
    CopyButton->setEnabled(!FUrls.empty());
}
