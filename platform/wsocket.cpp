#include "platform/wsocket.h"

#include "platform/tls_layer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>
#include <cerrno>

namespace {

// A send that drained at once reports data-sent through the event loop, never from inside Send.
const QEvent::Type DataSentEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type ConnectDoneEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type ReadAgainEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class TGenerationEvent : public QEvent {
public:
    TGenerationEvent(QEvent::Type Kind, unsigned Generation)
        : QEvent(Kind), Generation(Generation) {}
    const unsigned Generation;
};

// How many times one readiness report may call the data handler before the loop gets a turn.
constexpr int MaxReadsPerReport = 64;

} // namespace

TCustomWSocket::TCustomWSocket(QObject* Owner)
    : QObject(Owner), FTransport(TTransport::Create(*this)), FOffload(*this) {}

TCustomWSocket::~TCustomWSocket() {
    FDestroying = true;
    InternalClose(0, false);
}

// ---------------------------------------------------------------- settings

void TCustomWSocket::CheckClosed(const char* What, const std::string& Old,
                                 const std::string& Value) {
    if (Old != Value && FState != wsClosed && FState != wsInvalidState)
        throw ESocketException(std::string("Cannot change ") + What + " if not closed");
}

void TCustomWSocket::SetAddr(const std::string& Value) {
    CheckClosed("Addr", FAddr, Value);
    FAddr = Value;
}

void TCustomWSocket::SetPort(const std::string& Value) {
    CheckClosed("Port", FPort, Value);
    FPort = Value;
}

void TCustomWSocket::SetProto(const std::string& Value) {
    CheckClosed("Proto", FProto, Value);
    FProto = Value;
}

// ---------------------------------------------------------------- state

void TCustomWSocket::ChangeState(TSocketState NewState) {
    const TSocketState OldState = FState;
    FState = NewState;
    if (OldState != NewState && !FDestroying) TriggerChangeState(OldState, NewState);
}

template <typename F> bool TCustomWSocket::Guarded(F&& Call) {
    try {
        Call();
        return true;
    } catch (...) {
        Abort();
        return false;
    }
}

void TCustomWSocket::TriggerChangeState(TSocketState OldState, TSocketState NewState) {
    if (OnChangeState) OnChangeState(this, OldState, NewState);
}

bool TCustomWSocket::TriggerDataAvailable(std::uint16_t Error) {
    if (!OnDataAvailable) return false;
    OnDataAvailable(this, Error);
    return true;
}

void TCustomWSocket::TriggerSessionConnected(std::uint16_t Error) {
    if (OnSessionConnected) OnSessionConnected(this, Error);
}

void TCustomWSocket::TriggerSessionClosed(std::uint16_t Error) {
    if (OnSessionClosed) OnSessionClosed(this, Error);
}

void TCustomWSocket::TriggerDataSent(std::uint16_t Error) {
    if (OnDataSent) OnDataSent(this, Error);
}

void TCustomWSocket::TriggerSessionAvailable(std::uint16_t Error) {
    if (OnSessionAvailable) OnSessionAvailable(this, Error);
}

void TCustomWSocket::TriggerTlsReady(std::uint16_t Error) {
    if (OnTlsReady) OnTlsReady(this, Error);
}

TByteChannel& TCustomWSocket::Io() {
    if (FTls) return *FTls;
    return *FTransport;
}

// ---------------------------------------------------------------- handles

void TCustomWSocket::AttachHandle(TSocketState NewState) {
    ++FGeneration;
    FSendQueue.clear();
    FSendOffset = 0;
    FFileLeft = 0;
    FInput = TInput::Reading;
    FLastRead = TReadOutcome::None;
    FReadError = 0;
    FTls.reset();
    FTlsReadWaitsForWrite = false;
    ChangeState(NewState);
}

void TCustomWSocket::ApplyLinger() {
    if (LingerOnOff != wsLingerNoSet)
        FTransport->SetLinger(LingerOnOff == wsLingerOn, LingerTimeout);
}

void TCustomWSocket::SetHSocket(TSocketHandle Value) {
    if (Value == NoSocketHandle) {
        InternalClose(0, true);
        return;
    }
    if (HSocket() != NoSocketHandle) InternalClose(0, true);
    FTransport->Adopt(Value);
    AttachHandle(wsConnected);
    ApplyLinger();
    SetReadNotify(true);
}

// ---------------------------------------------------------------- listen, accept, connect

void TCustomWSocket::Listen() {
    if (FState == wsListening) throw ESocketException("listen: socket is already listening");
    if (FState != wsClosed && FState != wsInvalidState)
        throw ESocketException("listen: socket is already in use");
    FTransport->Listen(FAddr, FPort, ListenBacklog);
    AttachHandle(wsBound);
    ChangeState(wsListening);
    SetReadNotify(true);
}

TSocketHandle TCustomWSocket::Accept() {
    if (FState != wsListening) throw ESocketException("accept: socket is not listening");
    return FTransport->Accept();
}

void TCustomWSocket::Connect() {
    if (FState != wsClosed && FState != wsInvalidState)
        throw ESocketException("Connect: Socket already in use");
    if (FPort.empty()) throw ESocketException("Connect: No Port Specified");
    if (FAddr.empty()) throw ESocketException("Connect: No IP Address Specified");
    const int Error = FTransport->Connect(FAddr, FPort);
    AttachHandle(wsConnecting);
    ApplyLinger();
    if (Error == 0) {
        SetWriteNotify(true);
        return;
    }
    // Even an immediate refusal is reported later, as the outcome of the attempt.
    FPendingConnectError = Error;
    QCoreApplication::postEvent(this, new TGenerationEvent(ConnectDoneEventType, FGeneration));
}

void TCustomWSocket::FinishConnect(int Error) {
    if (FState != wsConnecting) return;
    if (Error == 0) {
        ChangeState(wsConnected);
        SetWriteNotify(false);
        SetReadNotify(true);
        Guarded([&] { TriggerSessionConnected(0); });
        return;
    }
    SetWriteNotify(false);
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
    Guarded([&] { TriggerSessionConnected(static_cast<std::uint16_t>(Error)); });
    if (Alive && Generation == FGeneration) InternalClose(0, true);
}

// ---------------------------------------------------------------- close

void TCustomWSocket::InternalClose(std::uint16_t Error, bool FireClosed) {
    if (HSocket() == NoSocketHandle) return;
    const bool Ending = FState == wsConnected && FInput != TInput::Dropping;
    ++FGeneration;
    FOffload.Stop();
    FSendQueue.clear();
    FSendOffset = 0;
    FFileLeft = 0;
    // The peer learns that nothing was cut off: close_notify before the end of the stream.
    if (FTls && Ending) FTls->Shutdown();
    FTls.reset();
    if (Ending) FTransport->Shutdown(wsShutdownSend);
    FInput = TInput::Reading;
    FTransport->Close();
    ChangeState(wsClosed);
    if (FireClosed && !FDestroying) {
        try {
            TriggerSessionClosed(Error);
        } catch (...) {
            // the socket is closed already; nothing is left to abort
        }
    }
}

void TCustomWSocket::Close() {
    InternalClose(0, true);
}

void TCustomWSocket::Abort() {
    InternalClose(0, true);
}

void TCustomWSocket::ShutDown(TSocketShutdown How) {
    FTransport->Shutdown(How);
}

void TCustomWSocket::EndSending() {
    if (FState != wsConnected || FInput == TInput::Dropping) return;
    if (FTls) FTls->Shutdown();
    FTransport->Shutdown(wsShutdownSend);
    FInput = TInput::Dropping;
    SetReadNotify(true);
}

void TCustomWSocket::DropInput() {
    char Discard[4096];
    for (int Round = 0; Round < MaxReadsPerReport; ++Round) {
        const TIoResult Got = FTransport->Receive(Discard, sizeof Discard);
        if (Got.Count > 0) continue;
        if (Got.Waits()) return;
        InternalClose(static_cast<std::uint16_t>(Got.Error), true);
        return;
    }
}

// ---------------------------------------------------------------- sending

int TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != wsConnected || FInput == TInput::Dropping || Len < 0) return -1;
    if (Len == 0) return 0;
    const char* Bytes = static_cast<const char*>(Data);
    if (!AllSent()) {
        FSendQueue.append(Bytes, static_cast<std::size_t>(Len));
        return Len;
    }
    FSendQueue.clear();
    FSendOffset = 0;
    if (FOffload.HasPool() && (!FTls || FTls->Open())) {
        FSendQueue.assign(Bytes, static_cast<std::size_t>(Len));
        // While a worker has the connection, this goes when it reports.
        if (FOffload.Running() == TOffload::TJob::None) OffloadSendQueue();
        return Len;
    }
    // During the handshake the bytes wait for it.
    const TIoResult Sent = Io().Send(Bytes, static_cast<std::size_t>(Len));
    if (Sent.Status == TIoStatus::Failed) {
        InternalClose(static_cast<std::uint16_t>(Sent.Error), true);
        return -1;
    }
    if (Sent.Count == static_cast<std::size_t>(Len)) {
        PostDataSent();
        return Len;
    }
    FSendQueue.assign(Bytes + Sent.Count, static_cast<std::size_t>(Len) - Sent.Count);
    if (!FTls || FTls->Open()) SetWriteNotify(true);
    return Len;
}

bool TCustomWSocket::SendsFilesOnWorkers() const {
    return FOffload.HasPool() && (!FTls || (FTls->Open() && !FTls->SendsFiles()));
}

std::int64_t TCustomWSocket::SendFile(TFileHandle FileHandle, std::int64_t Len) {
    if (FState != wsConnected || Len < 0) return -1;
    if (Len == 0 || !AllSent()) return 0;
    // Under TLS a file goes out without a buffer of the caller's only where the kernel
    // encrypts it, or where a worker reads and encrypts it.
    const bool WorkerSends = SendsFilesOnWorkers();
    if (FTls && !FTls->SendsFiles() && !WorkerSends) return 0;
    if (FOffload.TakeFileRefusal()) return 0;
    if (WorkerSends) {
        FOffload.HoldFile(FileHandle, static_cast<std::size_t>(Len));
        // A worker that has the connection starts it when it reports.
        if (FOffload.Running() == TOffload::TJob::None) StartOffload();
        return Len;
    }
    const TIoResult Sent = Io().SendFile(FileHandle, static_cast<std::size_t>(Len));
    if (Sent.Status == TIoStatus::Refused) return 0;
    if (Sent.Status == TIoStatus::Failed) {
        InternalClose(static_cast<std::uint16_t>(Sent.Error), true);
        return -1;
    }
    // A file block is reported through a posted event, also when its rest goes out later: Qt's
    // own event loop (headless) then serves the sockets that became ready meanwhile before the
    // handler sends the next block, not after it.
    if (Sent.Count == static_cast<std::size_t>(Len)) {
        PostDataSent();
        return Len;
    }
    FFileHandle = FileHandle;
    FFileLeft = static_cast<std::size_t>(Len) - Sent.Count;
    SetWriteNotify(true);
    return Len;
}

void TCustomWSocket::PostDataSent() {
    // Nobody listens: no event, and no wake-up of the event loop for it.
    if (!OnDataSent) return;
    QCoreApplication::postEvent(this, new TGenerationEvent(DataSentEventType, FGeneration));
}

bool TCustomWSocket::FlushSendQueue() {
    // A file part is only ever queued on an empty queue, so it goes first.
    while (FFileLeft > 0) {
        const TIoResult Sent = Io().SendFile(FFileHandle, FFileLeft);
        if (Sent.Waits()) return true;
        if (Sent.Status == TIoStatus::Failed) {
            InternalClose(static_cast<std::uint16_t>(Sent.Error), true);
            return false;
        }
        // The file ended early or failed: what was not sent stays at the file's offset, where
        // the next read of the file finds it, or its error.
        FFileLeft = Sent.Status == TIoStatus::Refused ? 0 : FFileLeft - Sent.Count;
    }
    while (FSendOffset < FSendQueue.size()) {
        const bool Clear = FTls && FTls->State() == TTlsLayer::TState::Clear;
        const TIoResult Sent =
            Io().Send(FSendQueue.data() + FSendOffset, FSendQueue.size() - FSendOffset);
        FSendOffset += Sent.Count;
        if (Sent.Status == TIoStatus::Failed) {
            InternalClose(static_cast<std::uint16_t>(Sent.Error), true);
            return false;
        }
        if (Clear && FTls->State() != TTlsLayer::TState::Clear) ContinueHandshake();
        if (Clear && FState != wsConnected) return false;
        // What came after the start of TLS waits for the handshake.
        if (Sent.Waits()) return true;
    }
    FSendQueue.clear();
    FSendOffset = 0;
    return true;
}

void TCustomWSocket::HandleWriteReady() {
    if (FState == wsConnecting) {
        FinishConnect(FTransport->ConnectOutcome());
        return;
    }
    if (FState != wsConnected) return;
    if (FTls && FTls->State() == TTlsLayer::TState::Handshake) {
        ContinueHandshake();
        return;
    }
    // A worker has the connection; its report says what comes next.
    if (FOffload.Running() != TOffload::TJob::None) {
        SetWriteNotify(false);
        return;
    }
    if (FOffload.HoldsSend()) {
        StartOffload();
        return;
    }
    if (FTlsReadWaitsForWrite) {
        FTlsReadWaitsForWrite = false;
        PostReadAgain();
    }
    const bool FilePart = FFileLeft > 0;
    if (!FlushSendQueue()) return;
    if (!AllSent()) return;
    // A handshake that waits for the clear bytes still needs write readiness for its own.
    if (FTls && !FTls->Open()) return;
    SetWriteNotify(false);
    if (FilePart)
        PostDataSent();
    else
        Guarded([&] { TriggerDataSent(0); });
}

bool TCustomWSocket::event(QEvent* Event) {
    if (Event->type() == DataSentEventType) {
        const auto* Posted = static_cast<TGenerationEvent*>(Event);
        if (Posted->Generation == FGeneration && FState == wsConnected && AllSent())
            Guarded([&] { TriggerDataSent(0); });
        return true;
    }
    if (Event->type() == ReadAgainEventType) {
        const auto* Posted = static_cast<TGenerationEvent*>(Event);
        if (Posted->Generation == FGeneration) HandleReadReady();
        return true;
    }
    if (Event->type() == ConnectDoneEventType) {
        const auto* Posted = static_cast<TGenerationEvent*>(Event);
        if (Posted->Generation == FGeneration) FinishConnect(FPendingConnectError);
        return true;
    }
    return QObject::event(Event);
}

// ---------------------------------------------------------------- receiving

void TCustomWSocket::NoteRead(TReadOutcome Outcome) {
    FLastRead = std::max(FLastRead, Outcome);
}

int TCustomWSocket::Received(const TIoResult& Got) {
    switch (Got.Status) {
    case TIoStatus::Done:
        NoteRead(TReadOutcome::More);
        break;
    case TIoStatus::WaitRead:
    case TIoStatus::WaitWrite:
        NoteRead(TReadOutcome::Drained);
        if (Got.Status == TIoStatus::WaitWrite) {
            FTlsReadWaitsForWrite = true;
            SetWriteNotify(true);
        }
        break;
    case TIoStatus::End:
        // Bytes before the end are served first; the next call finds the end.
        NoteRead(Got.Count > 0 ? TReadOutcome::More : TReadOutcome::Ended);
        if (Got.Count == 0) return 0;
        break;
    case TIoStatus::Failed:
    case TIoStatus::Refused:
        FReadError = Got.Error;
        NoteRead(TReadOutcome::Failed);
        break;
    }
    return Got.Count > 0 ? static_cast<int>(Got.Count) : -1;
}

int TCustomWSocket::Receive(void* Buffer, int Len) {
    NoteRead(TReadOutcome::More);
    if (HSocket() == NoSocketHandle || Len <= 0) return -1;
    const auto Size = static_cast<std::size_t>(Len);
    // Protected data with workers was decrypted by one of them.
    if (FTls && FOffload.HasPool())
        return Received(FOffload.Serve(static_cast<char*>(Buffer), Size));
    return Received(Io().Receive(static_cast<char*>(Buffer), Size));
}

int TCustomWSocket::ReceiveIntoFile(TFileHandle FileHandle, int Len, bool& FileFailed) {
    NoteRead(TReadOutcome::More);
    FileFailed = false;
    if (HSocket() == NoSocketHandle || Len <= 0) return -1;
    // Encrypted bytes reach a file only through a worker that decrypts them; without one, or
    // where the system cannot move bytes into files, callers read them with Receive.
    if (!CanReceiveIntoFile() || (FTls && !FTls->Open()))
        return Received({0, TIoStatus::Failed, EOPNOTSUPP});
    if (FOffload.HasPool()) return StartReceiveIntoFile(FileHandle, Len, FileFailed);
    std::size_t Stored = 0;
    const TIoResult Got =
        FTransport->ReceiveIntoFile(FileHandle, static_cast<std::size_t>(Len), Stored);
    FBytesIntoFiles += static_cast<std::int64_t>(Stored);
    FileFailed = Stored < Got.Count;
    return Received(Got);
}

int TCustomWSocket::StartReceiveIntoFile(TFileHandle FileHandle, int Len, bool& FileFailed) {
    // The file failed in the block before: its caller learns it now.
    if (FOffload.TakeReceiveFailure()) {
        FileFailed = true;
        return 0;
    }
    // The read loop ends here; the worker's report brings the next turn.
    NoteRead(TReadOutcome::Drained);
    if (FOffload.Running() != TOffload::TJob::None) return -1;
    SetReadNotify(false);
    FOffload.StartReceive(*FTransport, FTls.get(), FileHandle, static_cast<std::size_t>(Len));
    return 0;
}

void TCustomWSocket::PauseReceiving() {
    if (FInput == TInput::Reading) FInput = TInput::Paused;
}

void TCustomWSocket::ResumeReceiving() {
    if (FInput != TInput::Paused) return;
    FInput = TInput::Reading;
    if (FState != wsConnected) return;
    SetReadNotify(true);
    if (FTls && FTls->Open() && FTls->Pending()) PostReadAgain();
}

void TCustomWSocket::PostReadAgain() {
    QCoreApplication::postEvent(this, new TGenerationEvent(ReadAgainEventType, FGeneration));
}

void TCustomWSocket::SetNoDelay(bool Enabled) {
    FTransport->SetNoDelay(Enabled);
}

bool TCustomWSocket::SetSendRate(std::uint64_t BytesPerSecond) {
    return FTransport->SetPacingRate(BytesPerSecond);
}

void TCustomWSocket::HandleReadReady() {
    // A worker has the connection; its report turns reading back on.
    if (FOffload.Running() != TOffload::TJob::None) return;
    if (FState == wsListening) {
        Guarded([&] { TriggerSessionAvailable(0); });
        return;
    }
    if (FState != wsConnected) return;
    if (FInput == TInput::Dropping) {
        DropInput();
        return;
    }
    if (FTls && !FTls->Open()) {
        if (FTls->State() == TTlsLayer::TState::Handshake) ContinueHandshake();
        return;
    }
    // Protected data is decrypted on a worker first, unless something of it waits here or the
    // handler has it decrypted into a file.
    if (FTls && FInput == TInput::Reading && FOffload.ReadsAhead()) {
        // A send that waits for the socket has the TLS connection first; reading resumes
        // when it is done.
        if (FOffload.HoldsSend())
            SetReadNotify(false);
        else
            StartReadAhead();
        return;
    }
    if (FInput == TInput::Paused) {
        const TIoResult Probe = FTransport->Peek();
        if (Probe.Status == TIoStatus::End || Probe.Status == TIoStatus::Failed)
            InternalClose(static_cast<std::uint16_t>(Probe.Error), true);
        else if (Probe.Count > 0)
            SetReadNotify(false); // wait for ResumeReceiving
        return;
    }
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
    for (int Round = 0; Round < MaxReadsPerReport; ++Round) {
        FLastRead = TReadOutcome::None;
        bool Handled = false;
        if (!Guarded([&] { Handled = TriggerDataAvailable(0); })) return;
        if (!Alive || Generation != FGeneration || FState != wsConnected) return;
        if (!Handled) {
            char Discard[4096];
            Receive(Discard, sizeof Discard);
        }
        if (FLastRead >= TReadOutcome::Ended) {
            InternalClose(static_cast<std::uint16_t>(FReadError), true);
            return;
        }
        if (FLastRead != TReadOutcome::More || FInput == TInput::Paused) return;
    }
    // The loop's turn is over; what TLS holds already is read on the next one.
    if (FTls && FTls->Pending()) PostReadAgain();
}

// ---------------------------------------------------------------- TLS

void TCustomWSocket::StartTls(TTlsContext& Context, bool Control) {
    if (FState != wsConnected || FTls) throw ESocketException("StartTls: socket not ready");
    // What was queued before (the reply that allowed TLS) still goes out in clear; the client's
    // first TLS bytes wait in the system until then. The handshake itself runs from the loop,
    // so OnTlsReady never fires inside this call, not even when a slow turn of ours lets the
    // client finish its part first: the caller is still in the command that asked for TLS.
    try {
        FTls = std::make_unique<TTlsLayer>(Context, *FTransport, Control, QueuedBytes());
    } catch (const ETlsError& E) {
        throw ESocketException(E.Message());
    }
    const bool ClearFirst = FTls->State() == TTlsLayer::TState::Clear;
    SetReadNotify(!ClearFirst);
    SetWriteNotify(ClearFirst);
}

void TCustomWSocket::ContinueHandshake() {
    const TIoResult Step = FTls->Handshake();
    if (Step.Status == TIoStatus::Failed) {
        InternalClose(static_cast<std::uint16_t>(Step.Error), true);
        return;
    }
    if (Step.Waits()) {
        SetReadNotify(Step.Status == TIoStatus::WaitRead);
        SetWriteNotify(Step.Status == TIoStatus::WaitWrite);
        return;
    }
    SetWriteNotify(!AllSent());
    SetReadNotify(FInput != TInput::Paused);
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
    Guarded([&] { TriggerTlsReady(0); });
    if (!Alive || Generation != FGeneration || FState != wsConnected) return;
    // Bytes that came with the end of the handshake are already inside TLS.
    if (FInput != TInput::Paused && FTls->Pending()) PostReadAgain();
}

bool TCustomWSocket::TlsOpen() const {
    return FTls && FTls->Open();
}

std::string TCustomWSocket::TlsDescription() const {
    return TlsOpen() ? FTls->Description() : std::string();
}

void TCustomWSocket::TlsMarkTickets(const std::array<unsigned char, 16>& Mark) {
    if (TlsOpen()) FTls->MarkTickets(Mark);
}

bool TCustomWSocket::TlsResumes(const TCustomWSocket& Control) const {
    return TlsOpen() && Control.TlsOpen() && FTls->Resumes(*Control.FTls);
}

// ---------------------------------------------------------------- workers

void TCustomWSocket::StartOffload() {
    SetWriteNotify(false);
    // Reading waits for the worker: TLS reads would race its writes, and the peer's reset is
    // its error to report (the next read would only see the end of the stream).
    SetReadNotify(false);
    FOffload.StartSend(Io(), *FTransport);
}

bool TCustomWSocket::OffloadSendQueue() {
    if (FSendOffset == FSendQueue.size()) return false;
    FOffload.HoldBytes(std::move(FSendQueue), FSendOffset);
    FSendQueue.clear();
    FSendOffset = 0;
    StartOffload();
    return true;
}

bool TCustomWSocket::StartWaitingSend() {
    if (!FOffload.HoldsSend()) return OffloadSendQueue();
    StartOffload();
    return true;
}

void TCustomWSocket::ResumeReading() {
    SetReadNotify(FInput != TInput::Paused);
    if (FTls && FInput != TInput::Paused && FTls->Pending()) PostReadAgain();
}

void TCustomWSocket::StartReadAhead() {
    SetReadNotify(false);
    FOffload.StartReadAhead(*FTls);
}

void TCustomWSocket::FileProgress(std::uint64_t Bytes) {
    if (OnFileProgress) Guarded([&] { OnFileProgress(this, static_cast<std::int64_t>(Bytes)); });
}

void TCustomWSocket::Sent(const TOffload::TSent& Report) {
    if (Report.FileBytes > 0) {
        const unsigned Generation = FGeneration;
        FileProgress(Report.FileBytes);
        if (Generation != FGeneration || FState != wsConnected) return;
    }
    if (Report.Error != 0) {
        InternalClose(static_cast<std::uint16_t>(Report.Error), true);
        return;
    }
    if (Report.Waits) {
        // Made way for other work: the rest queues behind it at once, the socket being writable.
        if (Report.MadeWay) {
            StartOffload();
            return;
        }
        ResumeReading();
        SetWriteNotify(true);
        return;
    }
    // What was sent meanwhile goes the same way.
    if (OffloadSendQueue()) return;
    const unsigned Generation = FGeneration;
    Guarded([&] { TriggerDataSent(0); });
    // The handler mostly hands the next block over at once: reading resumes only when it did
    // not, which spares the registry two changes for every block.
    if (Generation == FGeneration && FState == wsConnected &&
        FOffload.Running() == TOffload::TJob::None)
        ResumeReading();
}

void TCustomWSocket::ReceivedIntoFile(const TOffload::TReceived& Report) {
    FBytesIntoFiles += static_cast<std::int64_t>(Report.Written);
    if (Report.FileFailed) {
        // The handler's next call learns it.
        const unsigned Generation = FGeneration;
        Guarded([&] { TriggerDataAvailable(0); });
        if (Generation != FGeneration || FState != wsConnected) return;
    }
    if (Report.Ended || Report.Error != 0) {
        InternalClose(static_cast<std::uint16_t>(Report.Error), true);
        return;
    }
    if (Report.WaitsForWrite) {
        FTlsReadWaitsForWrite = true;
        SetWriteNotify(true);
    }
    if (!StartWaitingSend()) ResumeReading();
}

void TCustomWSocket::ReadAhead(const TOffload::TReadAhead& Report) {
    if (Report.WaitsForWrite) {
        FTlsReadWaitsForWrite = true;
        SetWriteNotify(true);
    }
    const bool Sending = StartWaitingSend();
    if (!Sending) SetReadNotify(FInput != TInput::Paused);
    // Nothing whole arrived yet: the next readiness starts the next read.
    if (!Report.Arrived) return;
    if (!Sending) HandleReadReady();
}

// ---------------------------------------------------------------- addresses

std::string TCustomWSocket::GetPeerAddr() {
    return FTransport->PeerAddress();
}

TSocketAddress TCustomWSocket::GetSockName() {
    return FTransport->LocalAddress();
}
