// What the Windows backends of the network side share: Winsock, started once, and its error
// codes as the errno values that the rest of the system compares.
#pragma once

// Before the first call of Winsock; later calls do nothing.
void StartWinsock();
// EADDRINUSE for WSAEADDRINUSE and so on; a code without an errno value stays as it is.
int ErrnoOf(int WsaCode);
// The other way: WSAECONNRESET for ECONNRESET; a code without a Winsock value stays as it is.
int WsaCodeOf(int Errno);
