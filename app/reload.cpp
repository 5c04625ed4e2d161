// SIGHUP without a display: the user table and the settings read again, what changed logged,
// and what the server can take while it runs given to it.
#include "app/reload.h"

#include "app/ftp_server_form.h"
#include "app/passive_address.h"

#include <chrono>

namespace {

std::string Joined(const std::vector<std::string>& Parts) {
    std::string Text;
    for (const std::string& Part : Parts)
        Text += (Text.empty() ? "" : ", ") + Part;
    return Text;
}

std::string OrNone(const std::string& Value) {
    return Value.empty() ? "(none)" : Value;
}

} // namespace

std::vector<TSettingValue> SettingValues(const TServerSettings& Server, const TTlsSettings& Tls,
                                         const std::string& Port, const std::string& Addr,
                                         const TDriveMap& Drives, bool PortLive) {
    using std::chrono::duration_cast;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const auto Seconds = [](std::chrono::milliseconds Time) {
        return std::to_string(duration_cast<seconds>(Time).count());
    };
    const auto Minutes = [](std::chrono::milliseconds Time) {
        return std::to_string(duration_cast<minutes>(Time).count());
    };
    const auto Flag = [](bool Value) { return std::string(Value ? "1" : "0"); };
    const TFtpLimits& Limits = Server.Limits;
    std::vector<TSettingValue> Values = {
        {"[Data] Port", Port, PortLive},
        {"[Data] Addr", Addr},
        {"[Data] PassiveAddress", OrNone(Server.PassiveAddress)},
        {"[Data] PassivePorts", OrNone(Server.PassivePorts)},
        {"[Data] TransferThreads", std::to_string(Server.TransferThreads), false},
        {"[Limits] MaxClients", std::to_string(Server.MaxClients)},
        {"[Limits] MaxClientsPerAddress", std::to_string(Limits.MaxClientsPerAddress)},
        {"[Limits] MaxLoginFailures", std::to_string(Limits.MaxLoginFailures)},
        {"[Limits] LoginFailureDelay", Seconds(Limits.LoginFailureDelay)},
        {"[Limits] BanFailures", std::to_string(Limits.BanFailures)},
        {"[Limits] BanWindow", Minutes(Limits.BanWindow)},
        {"[Limits] BanTime", Minutes(Limits.BanTime)},
        {"[Limits] LoginTimeout", Seconds(Limits.LoginTimeout)},
        {"[Limits] IdleTimeout", Seconds(Limits.IdleTimeout)},
        {"[Limits] DataConnectTimeout", Seconds(Limits.DataConnectTimeout)},
        {"[Limits] StallTimeout", Seconds(Limits.StallTimeout)},
        {"[Security] AllowLinksOutOfHome", Flag(Server.AllowLinksOutOfHome)},
        {"[Security] WriteMayReplace", Flag(Server.WriteMayReplace)},
        {"[TLS] CertificateFile", OrNone(Tls.CertificateFile), false},
        {"[TLS] KeyFile", OrNone(Tls.KeyFile), false},
        {"[TLS] Require", Flag(Tls.Require)},
        {"[TLS] RequireReuse", Flag(Tls.RequireReuse)},
        {"[TLS] ImplicitPort", OrNone(Tls.ImplicitPort), false},
    };
    for (char Letter = 'A'; Letter <= 'Z'; ++Letter)
        Values.push_back({std::string("[Drives] ") + Letter,
                          OrNone(Drives.HostFolder(Letter).value_or("")), false});
    return Values;
}

std::vector<std::string> SettingChanges(const std::vector<TSettingValue>& Old,
                                        const std::vector<TSettingValue>& New, bool Live) {
    std::vector<std::string> Changes;
    for (const TSettingValue& Now : New) {
        if (Now.Live != Live) continue;
        for (const TSettingValue& Before : Old)
            if (Before.Name == Now.Name && Before.Value != Now.Value)
                Changes.push_back(Now.Name + " " + Before.Value + " -> " + Now.Value);
    }
    return Changes;
}

// ---------------------------------------------------------------- the reload

void TFtpServerForm::Reload() {
    // Nothing has been read before the start-up, and nothing is served any more at the end.
    if (!Initialized || FShuttingDown) return;
    ReloadUserTable();
    ReloadSettings();
}

void TFtpServerForm::ReloadUserTable() {
    std::string Changes;
    try {
        Changes = Users.Reload();
    } catch (const std::exception& Error) {
        AppendLog(LogStamp() +
                  " ! Reloading FTPUSERS.DAT failed, the users in force stay: " + Error.what());
        return;
    }
    AppendLog(LogStamp() + " ! Reloaded FTPUSERS.DAT: " + Changes);
}

std::optional<TListenRefusal> TFtpServerForm::ReloadSettings() {
    const std::vector<TSettingValue> Before =
        SettingValues(FServerSettings, FTlsSettings, ServerPort, FAddrSetting,
                      FtpServer->FileSystem.DriveMap(), PortOverride.empty());
    TServerSettings Server = ReadServerSettings(SettingsFilePath);
    TTlsSettings Tls = ReadTlsSettings(SettingsFilePath);
    std::string Port, Addr;
    {
        TIniFile Ini(SettingsFilePath);
        Port = Ini.ReadString("Data", "Port", "ftp");
        Addr = Ini.ReadString("Data", "Addr", DefaultListenAddress);
    }
    const std::vector<TSettingValue> After = SettingValues(
        Server, Tls, Port, Addr, ReadDriveMap(SettingsFilePath), PortOverride.empty());
    const std::vector<std::string> Live = SettingChanges(Before, After, true);
    const std::vector<std::string> Later = SettingChanges(Before, After, false);

    // What counts only at the next start keeps the value in force until then.
    Server.TransferThreads = FServerSettings.TransferThreads;
    Tls.CertificateFile = FTlsSettings.CertificateFile;
    Tls.KeyFile = FTlsSettings.KeyFile;
    Tls.ImplicitPort = FTlsSettings.ImplicitPort;
    const bool PassiveAddressChanged = Server.PassiveAddress != FServerSettings.PassiveAddress;
    FServerSettings = Server;
    FTlsSettings = Tls;
    ApplyLiveSettings();
    FtpServer->LimitsChanged();
    if (PassiveAddressChanged) PassiveAddress->Start(FPassiveAddressSetting);

    if (!Live.empty()) AppendLog(LogStamp() + " ! Reloaded ftpserv.ini: " + Joined(Live));
    if (!Later.empty())
        AppendLog(LogStamp() + " ! Reloaded ftpserv.ini, for the next start: " + Joined(Later));
    if (Live.empty() && Later.empty()) AppendLog(LogStamp() + " ! Reloaded ftpserv.ini: no change");
    for (const std::string& Note : FSettingsNotes)
        AppendLog(LogStamp() + " " + Note);
    FSettingsNotes.clear();

    // The port as the file has it is what the close writes back, whatever is listened on.
    const bool PortMoves = PortOverride.empty() && Port != ServerPort;
    ServerPort = Port;
    if (Addr != FAddrSetting || PortMoves) {
        FAddrSetting = Addr;
        return MoveListener(Addr, PortOverride.empty() ? Port : PortOverride);
    }
    return std::nullopt;
}

std::optional<TListenRefusal> TFtpServerForm::MoveListener(const std::string& Addr,
                                                           const std::string& Port) {
    const std::string OldAddr = FtpServer->Addr;
    // Back on the port clients know, also when the system chose it ("0").
    const std::string OldPort =
        FtpServer->Active() ? std::to_string(FtpServer->ListeningPort()) : FtpServer->Port;
    FtpServer->Addr = Addr;
    FtpServer->Port = Port;
    // A server stopped from the menu takes them at its next start.
    if (!FtpServer->Active()) return std::nullopt;
    FtpServer->Stop();
    const auto OneLine = [](std::string Text) {
        for (std::size_t At; (At = Text.find("\r\n")) != std::string::npos;)
            Text.replace(At, 2, ": ");
        return Text;
    };
    TListenRefusal Refusal{Addr, Port, 0, {}};
    try {
        FtpServer->Start();
        ShowServerState();
        return std::nullopt;
    } catch (const ESocketException& Error) {
        Refusal.Code = Error.Code();
        Refusal.Message = Error.Message();
        AppendLog(LogStamp() + " ! Cannot listen on " + Addr + " port " + Port + " (" +
                  OneLine(ListenFailure(Error)) + "), back on " + OldAddr + " port " + OldPort);
    }
    FtpServer->Addr = OldAddr;
    FtpServer->Port = OldPort;
    try {
        StartServer();
    } catch (const std::exception& Error) {
        AppendLog(LogStamp() + " ! Cannot listen on " + OldAddr + " port " + OldPort + " (" +
                  OneLine(Error.what()) + ")");
    }
    return Refusal;
}
