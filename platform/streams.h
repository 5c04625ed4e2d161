// Byte streams: the abstract stream and the in-memory stream.
#pragma once

#include <cstdint>
#include <string>

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    // Both return the number of bytes actually moved (0 at the end, never negative).
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    // Returns the new position; raises EInOutError when the position cannot be set.
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t Value) { Seek(Value, soBeginning); }
    std::int64_t Size();
    // Raise "Stream-Read-Fehler" / "Stream-Write-Fehler" when fewer bytes move than asked.
    void ReadBuffer(void* Buffer, std::int64_t Count);
    void WriteBuffer(const void* Buffer, std::int64_t Count);
    void WriteString(const std::string& Text) {
        WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
    }
};

class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    const std::string& Data() const { return FData; }

private:
    std::string FData;
    std::int64_t FPosition = 0;
};
