// A reload of ftpserv.ini while the server runs (SIGHUP without a display, OK in the dialog):
// what it changed, in the words of the log, and where the listener could not move to.
#pragma once

#include "app/settings.h"
#include "platform/win_fs.h"

#include <optional>
#include <string>
#include <vector>

// Where the listener could not move to, and the socket's error there.
struct TListenRefusal {
    std::string Addr;
    std::string Port;
    int Code = 0; // errno
    std::string Message;
};

// One setting as the log names it ("[Limits] IdleTimeout") and its value as read ("900").
struct TSettingValue {
    std::string Name;
    std::string Value;
    // Taken while the server runs; otherwise only at the next start.
    bool Live = true;
};
// Everything the settings file says, as read at the start or at a reload. Port and Addr as
// written in [Data]; PortLive: no --port overrides the port.
std::vector<TSettingValue> SettingValues(const TServerSettings& Server, const TTlsSettings& Tls,
                                         const std::string& Port, const std::string& Addr,
                                         const TDriveMap& Drives, bool PortLive);
// "[Limits] IdleTimeout 900 -> 60" for each setting of that kind (Live or not) that differs.
std::vector<std::string> SettingChanges(const std::vector<TSettingValue>& Old,
                                        const std::vector<TSettingValue>& New, bool Live);
