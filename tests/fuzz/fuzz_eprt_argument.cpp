// Fuzz target: EPRT arguments through ParseEprtArgument and the address reader. What is
// accepted puts the argument back together byte for byte, and an address read once reads the
// same again.
#include "engine/data_channel.h"
#include "platform/wsocket.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool IsDecimal(const std::string& Text) {
    return !Text.empty() && Text.size() <= 5 &&
           Text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string Argument(reinterpret_cast<const char*>(Data), Size);
    const std::optional<TEprtArgument> Parsed = ParseEprtArgument(Argument);
    if (!Parsed) return 0;
    const char Delimiter = Argument[0];
    const std::string Again = std::string(1, Delimiter) + Parsed->Protocol + Delimiter +
                              Parsed->Address + Delimiter + Parsed->Port + Delimiter;
    if (Again != Argument) std::abort();
    if (!IsDecimal(Parsed->Protocol) || !IsDecimal(Parsed->Port)) std::abort();
    if (Parsed->Address.empty() || Parsed->Address.find(Delimiter) != std::string::npos)
        std::abort();
    const std::string Address = TCustomWSocket::CanonicalAddress(Parsed->Address);
    if (!Address.empty() && TCustomWSocket::CanonicalAddress(Address) != Address) std::abort();
    return 0;
}
