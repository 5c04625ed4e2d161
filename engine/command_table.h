// The command table's rows: a keyword, its handler and the gates the dispatcher applies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TFtpCtrlSocket;

// A command handler: reads Params, updates the session and puts the reply line into Answer.
using TFtpCommandHandler = std::function<void(TFtpCtrlSocket* Client, std::string& Keyword,
                                              std::string& Params, std::string& Answer)>;

// One row of the command table: the keyword, its handler, and the gates the dispatcher
// applies before the handler runs.
struct TFtpSrvCommandTableItem {
    std::string Keyword;
    TFtpCommandHandler Handler;
    bool NeedsLogin = false;
    // Claims the data channel for a transfer: refused while another transfer holds it.
    bool StartsTransfer = false;
    // The answer to an empty argument; none: every argument reaches the handler.
    const char* EmptyArgumentAnswer = nullptr;
};

constexpr int FtpCommandTableSize = 32;


// The commands of RFC 959 and the host's own (AddCommand), 32 rows at most, and the
// extensions of later RFCs (FEAT, EPSV, MLSD, ...), looked up after them.
class TFtpCommandTable {
public:
    // Raises FtpServerException "Too many command" beyond FtpCommandTableSize rows.
    void Add(TFtpSrvCommandTableItem Row);
    void AddExtension(TFtpSrvCommandTableItem Row) { FExtensions.push_back(std::move(Row)); }
    // A keyword is looked up from the top, so a host's row cannot shadow a built-in one.
    const TFtpSrvCommandTableItem* Find(const std::string& Keyword) const;
    std::int32_t Count() const { return FCount; }
    const std::array<TFtpSrvCommandTableItem, FtpCommandTableSize>& Rows() const { return FRows; }
    const std::vector<TFtpSrvCommandTableItem>& Extensions() const { return FExtensions; }

private:
    std::array<TFtpSrvCommandTableItem, FtpCommandTableSize> FRows{};
    std::int32_t FCount = 0;
    std::vector<TFtpSrvCommandTableItem> FExtensions;
};
