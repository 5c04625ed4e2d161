/*
 * The sized helpers rest on the virtual Seek, Read and Write alone, so they work for a derived
 * stream unchanged; the memory stream keeps one position for both reading and writing.
 */
#include "platform/streams.h"

#include "platform/exception.h"

#include <algorithm>
#include <cstring>

std::int64_t TStream::Size() {
    // Measuring moves the position to the end, so it is saved first and put back after.
    const std::int64_t Saved = Seek(0, soCurrent);
    const std::int64_t End = Seek(0, soEnd);
    Seek(Saved, soBeginning);
    return End;
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EInOutError("Stream-Read-Fehler");
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EInOutError("Stream-Write-Fehler");
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
    const auto Size = static_cast<std::int64_t>(FData.size());
    if (Count <= 0 || FPosition >= Size) return 0;
    const std::int64_t Moved = std::min(Count, Size - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<std::size_t>(Moved));
    FPosition += Moved;
    return Moved;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    const auto End = static_cast<std::size_t>(FPosition + Count);
    // Seek may have left the position past the end; the gap becomes zero bytes: 3 bytes held,
    // position 5 and 2 written make 7.
    if (End > FData.size()) FData.resize(End, '\0');
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition += Count;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const std::int64_t Base = Origin == soBeginning ? 0
                              : Origin == soCurrent ? FPosition
                                                    : static_cast<std::int64_t>(FData.size());
    // Only the lower bound is clamped: past the end, Read returns 0 and Write extends the data.
    FPosition = std::max<std::int64_t>(0, Base + Offset);
    return FPosition;
}
