// The virtual folder C:\VIRTUAL\: a fixed listing and, for any file in it, a text naming the
// request, handed to the server as streams of the host's own.
#pragma once

#include <string>

class TFtpCtrlSocket;

class TVirtualFolder {
public:
    // The folder itself, which is not on the disk; CWD may enter it.
    bool Generates(const std::string& Directory) const;
    // LIST and NLST: supplies the listing when the session's current folder is the virtual
    // one. Returns the log line of that, or nothing.
    std::string SupplyListing(TFtpCtrlSocket& Client, bool Detailed) const;
    // MLSD: the same three entries as facts.
    std::string SupplyFactsListing(TFtpCtrlSocket& Client) const;
    // RETR of FilePath, allowed: supplies a file below the folder, and raises for the one that
    // may not be read. Returns the log line of that, or nothing.
    std::string SupplyFile(TFtpCtrlSocket& Client, const std::string& FilePath) const;
    // The transfer's data connection has closed: what was supplied goes.
    void Release(TFtpCtrlSocket& Client) const;
};
