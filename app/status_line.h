// The main window's status line: whether the server runs, how many sessions it has, and each
// address as the URL to give someone who should connect, with a button that copies the first.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class TFtpHost;

// The URLs a client reaches the server at: ftp://address:port/ for each address it listens on
// (every address of the machine when it listens on all, loopback only when it has no other),
// and ftps:// for the implicit TLS port. Empty while it does not listen.
std::vector<std::string> ServerUrls(const TFtpHost& Host);

class TStatusLine : public QWidget {
    Q_OBJECT

public:
    TStatusLine(TFtpHost& Host, QWidget* Parent);

    QLabel* StateLabel;
    QPushButton* CopyButton; // "Adresse kopieren"
    void Update();

private:
    TFtpHost& FHost;
    std::vector<std::string> FUrls;
};
