#include "app/transfer_line.h"

#include <chrono>
#include <cmath>

std::string GroupedDigits(std::int64_t Value) {
    const std::string Digits = std::to_string(Value < 0 ? -Value : Value);
    std::string Grouped = Value < 0 ? "-" : "";
    for (std::size_t At = 0; At < Digits.size(); ++At) {
        // A comma goes where the digits still to come are a multiple of three: 1234567 gets one
        // before index 1 and index 4.
        if (At > 0 && (Digits.size() - At) % 3 == 0) Grouped += ',';
        Grouped += Digits[At];
    }
    return Grouped;
}

namespace {

// Value with Places decimals after a point, whatever the locale says.
std::string Decimal(double Value, int Places) {
    // Any Places other than 1 gives two decimals.
    const std::int64_t Scale = Places == 1 ? 10 : 100;
    const std::int64_t Scaled = std::llround(Value * static_cast<double>(Scale));
    // Adding Scale keeps leading zeros: 1.05 scales to 105, the remainder 5 becomes "105", and
    // dropping the first digit leaves "05".
    const std::string Fraction = std::to_string(Scale + Scaled % Scale).substr(1);
    return GroupedDigits(Scaled / Scale) + "." + Fraction;
}

} // namespace

std::string TransferLine(const TFtpTransfer& Transfer, const std::string& UserName,
                         const std::string& PeerAddr) {
    const std::int64_t Bytes = Transfer.Bytes;
    const double Seconds = std::chrono::duration<double>(Transfer.End - Transfer.Start).count();
    const double Rate = Seconds > 0 ? static_cast<double>(Bytes) / Seconds / 1e6 : 0.0;
    return "User: " + UserName + " IP: " + PeerAddr +
           (Transfer.Direction == TDataDirection::Send ? " download " : " upload ") +
           Transfer.Path + ": " + GroupedDigits(Bytes) + " bytes in " + Decimal(Seconds, 2) +
           " s, " + Decimal(Rate, 1) + " MB/s" + (Transfer.Succeeded ? "" : ", failed");
}
