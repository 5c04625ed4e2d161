// What a transfer does once it has claimed the data channel: the download side (downloads.cpp),
// the upload side (uploads.cpp) and the early ends of both (abort.cpp). The data channel calls
// the first group as its connection opens, moves bytes and closes.
#pragma once

#include <cstdint>
#include <string>

class TDataChannel;
class TFtpCtrlSocket;
class TFtpServer;

void DownloadConnected(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error);
void DownloadDataSent(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error);
// Bytes more of a file that a worker sends whole have gone.
void DownloadFileProgress(TFtpServer& Server, TFtpCtrlSocket& Client, std::int64_t Bytes);
// ConnectError: the error of a connection attempt that failed before the close.
void DownloadClosed(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error,
                    std::uint16_t ConnectError);
// InsideCommand: the connection was made before the command, which claims it right now; a
// refusal by the host then becomes the command's answer.
void UploadConnected(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error,
                     bool InsideCommand);
void UploadDataAvailable(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error);
void UploadClosed(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error,
                  std::uint16_t ConnectError);

// Sends the next block of the transfer's stream, or posts the end when there is none; shared
// by downloads and listings.
void SendNextDataChunk(TFtpServer& Server, TFtpCtrlSocket& Client);

// The reply that ends a transfer: Success, or why it ended early (Failure: a socket error).
std::string ClosingReply(const TDataChannel& Channel, std::uint16_t Failure, const char* Success);

// Ends the transfer after a failure inside a data-socket handler: Reason becomes its result,
// and the connection is aborted once the handler has returned.
void FailTransfer(TFtpServer& Server, TFtpCtrlSocket& Client, const std::string& Reason);
