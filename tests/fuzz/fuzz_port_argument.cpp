// Fuzz target: PORT arguments through NextPortNumber: never past the end, always forward.
#include "engine/data_channel.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string Argument(reinterpret_cast<const char*>(Data), Size);
    std::size_t Position = 0;
    try {
        for (int I = 0; I < 6; ++I) {
            const std::size_t Before = Position;
            NextPortNumber(Position, Argument);
            if (Position > Argument.size()) std::abort();
            // Position may stand still only once it equals the argument's length; an empty
            // argument, for instance, may leave it at 0 through all six calls.
            if (Position == Before && Position < Argument.size()) std::abort();
        }
    } catch (const Exception& E) {
        // Only this message counts as a refusal; any other ends the run.
        if (E.Message() != "unexpected char") std::abort();
    }
    return 0;
}
