// Every reply text of the engine, byte for byte; "%s" stands for the value named beside it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Dispatch.
inline constexpr char FtpMsgNotUnderstood[] = "500 '%s': command not understood."; // keyword
inline constexpr char FtpMsgFailed[] = "501 %s";                                   // error text
inline constexpr char FtpMsgRefused[] = "550 %s"; // a path the session may not reach
inline constexpr char FtpMsgLineTooLong[] = "500 Command line too long.";
inline constexpr char FtpMsgTooManyUsers[] = "421 Too many users connected.";
inline constexpr char FtpMsgTooManyFromAddress[] = "421 Too many connections from your address.";
inline constexpr char FtpMsgAddressBanned[] =
    "421 Too many failed logins from your address, try again later.";
inline constexpr char FtpMsgAddressBannedByAdministrator[] =
    "421 Your address is banned, try again later.";
inline constexpr char FtpMsgLoginTimeout[] = "421 No login in time, closing control connection.";
inline constexpr char FtpMsgIdleTimeout[] = "421 Idle too long, closing control connection.";
inline constexpr char FtpMsgShuttingDown[] = "421 Server shutting down.";
inline constexpr char FtpMsgNotLogged[] = "530 Please login with USER and PASS.";
inline constexpr char FtpMsgTlsRequired[] = "530 TLS is required: use AUTH TLS first.";
inline constexpr char FtpMsgProtRequired[] =
    "521 Data connections must be protected: use PBSZ 0 and PROT P first.";

// TLS (RFC 4217).
inline constexpr char FtpMsgAuthOk[] = "234 AUTH TLS successful.";
inline constexpr char FtpMsgAuthUnknown[] = "504 AUTH %s is not supported."; // mechanism
inline constexpr char FtpMsgTlsUnavailable[] = "431 TLS is not available on this server.";
inline constexpr char FtpMsgTlsAlready[] = "503 TLS is already on.";
inline constexpr char FtpMsgPbszBeforeAuth[] = "503 PBSZ only after AUTH TLS.";
inline constexpr char FtpMsgPbszOk[] = "200 PBSZ=0";
inline constexpr char FtpMsgProtBeforeAuth[] = "503 PROT only after AUTH TLS.";
inline constexpr char FtpMsgProtBeforePbsz[] = "503 PROT only after PBSZ.";
inline constexpr char FtpMsgProtOk[] = "200 Protection level set to %s."; // C or P
inline constexpr char FtpMsgProtUnsupported[] =
    "536 Protection level %s is not supported."; // S or E
inline constexpr char FtpMsgProtUnknown[] = "504 Unknown protection level '%s'.";
inline constexpr char FtpMsgCccRefused[] =
    "534 CCC refused: the control connection stays encrypted.";

// Login and session.
inline constexpr char FtpMsgUserOk[] = "331 Password required for %s."; // user name
inline constexpr char FtpMsgUserFirst[] = "503 Login with USER first.";
inline constexpr char FtpMsgLoginIncorrect[] = "530 Login incorrect.";
inline constexpr char FtpMsgLoggedIn[] = "230 User %s logged in."; // user name
inline constexpr char FtpMsgGoodbye[] = "221 Goodbye.";
inline constexpr char FtpMsgNoop[] = "200 Ok. Parameter was '%s'.";                 // argument
inline constexpr char FtpMsgStruIgnored[] = "200 Ok. STRU parameter '%s' ignored."; // argument
inline constexpr char FtpMsgSystem[] = "215 UNIX Type: L8 Rezivido Dodudadar Iraze";
inline constexpr char FtpMsgModeOk[] = "200 Mode set to S.";
inline constexpr char FtpMsgModeUnknown[] = "504 Mode %s is not supported, only S."; // argument
inline constexpr char FtpMsgAlloIgnored[] = "202 ALLO command ignored.";
// STAT: the session's state, then the end; a path's listing between these two.
inline constexpr char FtpMsgStatus[] = "211-Hollimer FTP Server status:";
inline constexpr char FtpMsgStatusEnd[] = "211 End of status";
inline constexpr char FtpMsgPathStatus[] = "213-Status of %s:"; // path
inline constexpr char FtpMsgPathStatusEnd[] = "213 End of status";

// What the server tells of itself.
inline constexpr char FtpMsgFeatures[] = "211-Features:"; // then one feature a line, then:
inline constexpr char FtpMsgFeaturesEnd[] = "211 End";
inline constexpr char FtpMsgUtf8On[] = "200 UTF8 set to on.";
inline constexpr char FtpMsgMlstOpts[] = "200 MLST OPTS %s"; // the facts chosen
inline constexpr char FtpMsgOptionUnknown[] = "501 Option not understood.";
inline constexpr char FtpMsgHelp[] = "214-The following commands are recognized:"; // then:
inline constexpr char FtpMsgHelpEnd[] = "214 Help OK.";

// Navigation.
inline constexpr char FtpMsgCwdOk[] =
    "250 CWD command successful. \"%s\" is current directory."; // folder, with slashes
inline constexpr char FtpMsgCwdFailed[] = "501 CWD failed. %s"; // reason
inline constexpr char FtpMsgCwdNoPermission[] = "550 CWD failed. No permission";
inline constexpr char FtpMsgCwdNoSuchDirectory[] = "550 CWD failed. No such directory";
// folder, with slashes and its quotes doubled
inline constexpr char FtpMsgPwd[] = "257 \"%s\" is current directory.";

// File and directory management; the paths are local, with backslashes.
inline constexpr char FtpMsgSyntaxError[] = "501 Syntax error in parameter.";
// "is" for "in": kept as clients have always seen it.
inline constexpr char FtpMsgRnfrSyntaxError[] = "501 Syntax error is parameter.";
inline constexpr char FtpMsgNoSuchFile[] = "550 '%s': no such file or directory."; // path
inline constexpr char FtpMsgCannotDele[] = "550 Cannot DELE.";
inline constexpr char FtpMsgDeleted[] = "250 File '%s' deleted.";             // path
inline constexpr char FtpMsgNotDeleted[] = "450 File '%s' can't be deleted."; // path
inline constexpr char FtpMsgSize[] = "213 %s";                        // size, or time (MDTM)
inline constexpr char FtpMsgSizeFailed[] = "550 Command failed: %s."; // reason
inline constexpr char FtpMsgFileNotFound[] = "550 Command failed: File not found.";
inline constexpr char FtpMsgTimeSet[] = "213 Modify=%s; %s"; // time, the name as given
inline constexpr char FtpMsgTimeNotSet[] = "550 '%s': can't set its time."; // path
inline constexpr char FtpMsgCannotMfmt[] = "550 Cannot MFMT.";
inline constexpr char FtpMsgRenameReady[] = "350 File exists, ready for destination name.";
inline constexpr char FtpMsgRnfrFirst[] = "503 RNFR required first.";
inline constexpr char FtpMsgRenameTargetExists[] = "553 '%s': file already exists."; // path
inline constexpr char FtpMsgNotRenamed[] = "450 File '%s' can't be renamed.";        // path
inline constexpr char FtpMsgRenamed[] = "250 File '%s' renamed to '%s'.";            // from, to
inline constexpr char FtpMsgMkdFailed[] = "550 '%s': can't create directory."; // path or reason
inline constexpr char FtpMsgMkdExists[] = "550 '%s': file or directory already exists."; // path
// the path as PWD gives it
inline constexpr char FtpMsgMkdOk[] = "257 \"%s\" directory created.";
inline constexpr char FtpMsgRmdFailed[] = "550 '%s': can't remove directory.";  // path
inline constexpr char FtpMsgNoSuchDirectory[] = "550 '%s': no such directory."; // path
inline constexpr char FtpMsgRmdOk[] = "250 '%s': directory removed.";           // path

// SITE.
inline constexpr char FtpMsgSiteHelp[] =
    "214-The following SITE commands are recognized:\r\n CHMOD HELP\r\n214 Help OK.";
inline constexpr char FtpMsgSiteUnknown[] = "500 Unknown SITE command.";
inline constexpr char FtpMsgChmodOk[] = "200 SITE CHMOD command ok.";
inline constexpr char FtpMsgChmodFailed[] = "550 SITE CHMOD command failed.";
inline constexpr char FtpMsgChmodDenied[] = "550 Permission denied.";

// Listings.
inline constexpr char FtpMsgListOpening[] = "150 Opening data connection for directory list.";
inline constexpr char FtpMsgListFailed[] = "451 Failed: %s.";            // reason
inline constexpr char FtpMsgListRefused[] = "550 Failed: %s.";           // reason
inline constexpr char FtpMsgMlst[] = "250-Listing %s\r\n %s\r\n250 End"; // path, facts and path

// Data connections.
inline constexpr char FtpMsgPortOk[] = "200 Port command successful.";
inline constexpr char FtpMsgPortInvalid[] = "501 Invalid PORT command.";
inline constexpr char FtpMsgPassive[] = "227 Entering Passive Mode (%s)."; // h1,h2,h3,h4,p1,p2
inline constexpr char FtpMsgPasvFailed[] = "500 PASV exception: '%s'.";    // reason
inline constexpr char FtpMsgNoPassivePort[] =
    "425 Can't open data connection: every passive port from %s to %s is in use.";
inline constexpr char FtpMsgPasvIPv6[] =
    "425 Can't open data connection: PASV names IPv4 addresses only, use EPSV.";
inline constexpr char FtpMsgExtendedPassive[] =
    "229 Entering Extended Passive Mode (|||%s|)"; // port
inline constexpr char FtpMsgEpsvAll[] = "200 EPSV ALL ok.";
inline constexpr char FtpMsgOnlyEpsv[] = "503 Only EPSV is accepted after EPSV ALL.";
inline constexpr char FtpMsgEpsvInvalid[] = "501 Invalid EPSV command.";
inline constexpr char FtpMsgEprtOk[] = "200 EPRT command successful.";
inline constexpr char FtpMsgEprtInvalid[] = "501 Invalid EPRT command.";
// the protocol numbers that are: "1" for IPv4, "2" for IPv6
inline constexpr char FtpMsgProtocolNotSupported[] = "522 Network protocol not supported, use (%s)";
inline constexpr char FtpMsgTransferRunning[] =
    "425 Can't open data connection: a transfer is already in progress.";
inline constexpr char FtpMsgNoDataConnection[] =
    "425 Can't open data connection: use PORT or PASV first.";
inline constexpr char FtpMsgOpening[] = "150 Opening data connection for %s."; // argument
// The closing replies of a transfer that ended early.
inline constexpr char FtpMsgConnectionClosed[] = "426 Connection closed; %s."; // reason
inline constexpr char FtpMsgTransferError[] =
    "426 Connection closed; transfer aborted. Error #%s"; // socket error

// Downloads.
inline constexpr char FtpMsgCannotRetr[] = "550 Cannot RETR.";
inline constexpr char FtpMsgRetrFailed[] = "550 Cannot RETR. %s"; // reason
inline constexpr char FtpMsgFileSent[] = "226 File sent ok";
inline constexpr char FtpMsgRestOk[] =
    "350 REST supported. Ready to resume at byte offset %s."; // offset
inline constexpr char FtpMsgRestBad[] = "501 Required byte offset parameter bad or missing.";
inline constexpr char FtpMsgRestSyntax[] = "501 Syntax error in parameter: %s.";      // reason
inline constexpr char FtpMsgTypeOk[] = "200 Type set to %s.";                         // argument
inline constexpr char FtpMsgTypeUnknown[] = "500 'TYPE %s': command not understood."; // argument

// Uploads.
inline constexpr char FtpMsgStorDenied[] = "553 Permission Denied";
inline constexpr char FtpMsgStorFailed[] = "553 Cannot STOR. %s"; // reason
inline constexpr char FtpMsgCannotAppe[] = "550 Cannot APPE.";
inline constexpr char FtpMsgAppeFailed[] = "550 APPE failed.";
inline constexpr char FtpMsgAppeOpening[] =
    "150 APPE supported.  Ready to append file \"%s\" at offset %s."; // argument, offset
inline constexpr char FtpMsgFileReceived[] = "226 File received ok";
inline constexpr char FtpMsgStouOpening[] = "150 FILE: %s"; // the name chosen (RFC 1123)
// REST beyond the end would leave a gap of zeros in the file.
inline constexpr char FtpMsgRestBeyondEnd[] =
    "554 Restart offset %s is beyond the end of the file (%s bytes)."; // offset, size

// Abort.
inline constexpr char FtpMsgAborted[] = "225 ABOR command successful.";

// Fills each "%s" of Pattern, in order, with the next value; the values are copied as they are,
// so a "%s" inside one stays text.
inline std::string FtpReply(std::string_view Pattern,
                            std::initializer_list<std::string_view> Values) {
    std::size_t Length = Pattern.size();
    for (std::string_view Value : Values)
        Length += Value.size();
    std::string Reply;
    Reply.reserve(Length);
    std::size_t From = 0;
    for (std::string_view Value : Values) {
        const std::size_t At = Pattern.find("%s", From);
        if (At == std::string_view::npos) break;
        Reply.append(Pattern.substr(From, At - From));
        Reply.append(Value);
        From = At + 2;
    }
    Reply.append(Pattern.substr(From));
    return Reply;
}
