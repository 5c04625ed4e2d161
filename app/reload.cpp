// What a reload of ftpserv.ini changed, in the words of the log.
#include "app/reload.h"

#include "app/settings_table.h"

#include <chrono>

namespace {

// Keeps an unset value visible in a change line: "(none) -> x" instead of a gap before the arrow.
std::string OrNone(const std::string& Value) {
    return Value.empty() ? "(none)" : Value;
}

} // namespace

// Builds the same names in the same order at each call, so two results can be compared by
// SettingChanges. Port has to stay the first entry: its Live mark is corrected through
// Values.front() after the list is built.
std::vector<TSettingValue> SettingValues(const TServerSettings& Server, const TTlsSettings& Tls,
                                         const std::string& Port, const std::string& Addr,
                                         const TDriveMap& Drives, bool PortLive) {
    using std::chrono::duration_cast;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // Whole seconds as text, the rest cut off: 900000 ms gives "900", and 1500 ms gives "1". Two
    // times that differ by less than the unit can therefore look equal.
    const auto Seconds = [](std::chrono::milliseconds Time) {
        return std::to_string(duration_cast<seconds>(Time).count());
    };
    // The same in whole minutes: 600000 ms gives "10".
    const auto Minutes = [](std::chrono::milliseconds Time) {
        return std::to_string(duration_cast<minutes>(Time).count());
    };
    const auto Flag = [](bool Value) { return std::string(Value ? "1" : "0"); };
    // Named, and taken while the server runs or not, as the table of settings says.
    const auto Value = [](const char* Section, const char* Key, std::string Text) {
        // Name and effect come from the settings table, so Section and Key here must match an
        // entry there.
        const TSetting& Setting = SettingOf(Section, Key);
        return TSettingValue{SettingName(Setting), std::move(Text),
                             Setting.Effect != TTakesEffect::NextStart};
    };
    const TFtpLimits& Limits = Server.Limits;
    // Rates are held in bytes and shown in units of 1024: 1048576 becomes "1024". The integer
    // division drops a remainder.
    std::vector<TSettingValue> Values = {
        Value("Data", "Port", Port),
        Value("Data", "Addr", Addr),
        Value("Data", "PassiveAddress", OrNone(Server.PassiveAddress)),
        Value("Data", "PassivePorts", OrNone(Server.PassivePorts)),
        Value("Data", "PathStyle", Server.PathStyle == TPathStyle::Drive ? "drive" : "home"),
        Value("Data", "TransferThreads", std::to_string(Server.TransferThreads)),
        Value("Limits", "MaxClients", std::to_string(Server.MaxClients)),
        Value("Limits", "MaxClientsPerAddress", std::to_string(Limits.MaxClientsPerAddress)),
        Value("Limits", "MaxLoginFailures", std::to_string(Limits.MaxLoginFailures)),
        Value("Limits", "LoginFailureDelay", Seconds(Limits.LoginFailureDelay)),
        Value("Limits", "BanFailures", std::to_string(Limits.BanFailures)),
        Value("Limits", "BanWindow", Minutes(Limits.BanWindow)),
        Value("Limits", "BanTime", Minutes(Limits.BanTime)),
        Value("Limits", "LoginTimeout", Seconds(Limits.LoginTimeout)),
        Value("Limits", "IdleTimeout", Seconds(Limits.IdleTimeout)),
        Value("Limits", "DataConnectTimeout", Seconds(Limits.DataConnectTimeout)),
        Value("Limits", "MaxDownloadRate", std::to_string(Limits.MaxDownloadRate / 1024)),
        Value("Limits", "MaxUploadRate", std::to_string(Limits.MaxUploadRate / 1024)),
        Value("Limits", "SessionDownloadRate", std::to_string(Limits.SessionDownloadRate / 1024)),
        Value("Limits", "SessionUploadRate", std::to_string(Limits.SessionUploadRate / 1024)),
        Value("Limits", "StallTimeout", Seconds(Limits.StallTimeout)),
        Value("Security", "AllowLinksOutOfHome", Flag(Server.AllowLinksOutOfHome)),
        Value("Security", "WriteMayReplace", Flag(Server.WriteMayReplace)),
        Value("Users", "Anonymous", Flag(Server.AnonymousLogin)),
        Value("TLS", "CertificateFile", OrNone(Tls.CertificateFile)),
        Value("TLS", "KeyFile", OrNone(Tls.KeyFile)),
        Value("TLS", "Require", Flag(Tls.Require)),
        Value("TLS", "RequireReuse", Flag(Tls.RequireReuse)),
        Value("TLS", "ImplicitPort", OrNone(Tls.ImplicitPort)),
    };
    // Under --port the port setting counts for a later start.
    Values.front().Live = Values.front().Live && PortLive;
    // One entry for each of the 26 letters, mapped or not. A drive added or taken away thus shows
    // as a change from or to "(none)", where a missing entry would find no partner to compare
    // with.
    for (char Letter = 'A'; Letter <= 'Z'; ++Letter)
        Values.push_back(Value("Drives", std::string(1, Letter).c_str(),
                               OrNone(Drives.HostFolder(Letter).value_or(""))));
    return Values;
}

// Pairs entries by name and reports in the order of New. A name found in only one of the lists
// gives no line, so an empty Old reports nothing.
std::vector<std::string> SettingChanges(const std::vector<TSettingValue>& Old,
                                        const std::vector<TSettingValue>& New, bool Live) {
    std::vector<std::string> Changes;
    for (const TSettingValue& Now : New) {
        // The mark of the new entry decides. A caller gets the full picture from two calls, one
        // with Live true for what holds now and one with false for what waits for the next start.
        if (Now.Live != Live) continue;
        for (const TSettingValue& Before : Old)
            if (Before.Name == Now.Name && Before.Value != Now.Value)
                Changes.push_back(Now.Name + " " + Before.Value + " -> " + Now.Value);
    }
    return Changes;
}
