/*
 * Fits a TTlsConnection to the transport's TIoResult, turning waits into statuses and ETlsError
 * into Broken. The state runs from Clear, if plain bytes must go out first, through Handshake to
 * Open. The caller sends those bytes, repeats Handshake until it succeeds, and only then can data
 * pass in either direction.
 */
#include "platform/tls_layer.h"

#include <algorithm>
#include <cerrno>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// A broken TLS connection fails as a protocol error of the connection.
constexpr TIoResult Broken{0, TIoStatus::Failed, EPROTO};

} // namespace

// Transport is kept by reference and must outlive the layer; both work on the same socket.
TTlsLayer::TTlsLayer(TTlsContext& Context, TTransport& Transport, bool Control,
                     std::size_t ClearFirst)
    : FTransport(Transport), FConnection(Context, Transport.Handle(), Control),
      FState(ClearFirst > 0 ? TState::Clear : TState::Handshake), FClearLeft(ClearFirst) {}

// Does not check for clear bytes still unsent, so the caller must send them first.
TIoResult TTlsLayer::Handshake() {
    TTlsWait Wait = TTlsWait::Nothing;
    try {
        if (FConnection.Handshake(Wait)) {
            FState = TState::Open;
            return {};
        }
    } catch (const ETlsError&) {
        return Broken;
    }
    return {0, Wait == TTlsWait::Read ? TIoStatus::WaitRead : TIoStatus::WaitWrite};
}

TIoResult TTlsLayer::Send(const char* Bytes, std::size_t Size) {
    if (FState == TState::Clear) {
        // Never passes the clear part: with 30 left and 50 offered, 30 are tried; if 12 go out, 18
        // remain and the state stays Clear.
        const TIoResult Sent = FTransport.Send(Bytes, std::min(Size, FClearLeft));
        FClearLeft -= Sent.Count;
        if (FClearLeft == 0) FState = TState::Handshake;
        return Sent;
    }
    // Nothing was taken, so the caller keeps its bytes.
    if (FState == TState::Handshake) return {0, TIoStatus::WaitWrite};
    TTlsWait Wait = TTlsWait::Nothing;
    long Sent = 0;
    try {
        Sent = FConnection.Write(Bytes, Size, Wait);
    } catch (const ETlsError&) {
        return Broken;
    }
    // A write that waits for reading waits for the peer too.
    if (Sent < 0) return {0, TIoStatus::WaitWrite};
    return {static_cast<std::size_t>(Sent)};
}

TIoResult TTlsLayer::Receive(char* Buffer, std::size_t Size) {
    if (FState != TState::Open) return {0, TIoStatus::WaitRead};
    TIoResult Got;
    // One read yields at most one record, and the rest may sit inside OpenSSL where the socket
    // shows nothing, so it reads until the buffer is full or the connection stops. Bytes already
    // read stay in Count beside the end, wait or failure.
    while (Got.Count < Size) {
        TTlsWait Wait = TTlsWait::Nothing;
        long Part = 0;
        try {
            Part = FConnection.Read(Buffer + Got.Count, Size - Got.Count, Wait);
        } catch (const ETlsError&) {
            Got.Status = Broken.Status;
            Got.Error = Broken.Error;
            return Got;
        }
        if (Part > 0) {
            Got.Count += static_cast<std::size_t>(Part);
            continue;
        }
        Got.Status = Part == 0                 ? TIoStatus::End
                     : Wait == TTlsWait::Write ? TIoStatus::WaitWrite
                                               : TIoStatus::WaitRead;
        return Got;
    }
    return Got;
}

TIoResult TTlsLayer::SendFile(TFileHandle File, std::size_t Size) {
    // Refused means nothing was sent and the file did not move.
    if (FState != TState::Open || !FConnection.KernelSends()) return {0, TIoStatus::Refused};
#ifdef _WIN32
    // The kernel encrypts on Linux alone: KernelSends never holds here.
    (void)File;
    (void)Size;
    return {0, TIoStatus::Refused};
#else
    // SSL_sendfile takes the offset; ours is the file's own.
    const off_t Offset = ::lseek(File, 0, SEEK_CUR);
    // A file without a position, such as a pipe, cannot be sent this way.
    if (Offset < 0) return {0, TIoStatus::Refused};
    TTlsWait Wait = TTlsWait::Nothing;
    long Sent = 0;
    try {
        Sent = FConnection.SendFile(File, static_cast<long>(Offset), Size, Wait);
    } catch (const ETlsError&) {
        return Broken;
    }
    // The position stays put on a wait, so the same call can be repeated; after 400 bytes sent
    // from 1000 it moves to 1400.
    if (Sent < 0) return {0, TIoStatus::WaitWrite};
    ::lseek(File, Offset + Sent, SEEK_SET);
    return {static_cast<std::size_t>(Sent)};
#endif
}
