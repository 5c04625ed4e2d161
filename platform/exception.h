// The one exception base of the system: every error carries a message text.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// Raised by the socket layer, with the system's error number where there is one.
class ESocketException : public Exception {
public:
    explicit ESocketException(std::string Message, int Code = 0)
        : Exception(std::move(Message)), FCode(Code) {}
    int Code() const noexcept { return FCode; }
    // The address or port is taken by another socket.
    bool AddressInUse() const noexcept;

private:
    int FCode;
};

// Raised by the stream and file layer (input/output errors).
class EInOutError : public Exception {
public:
    using Exception::Exception;
};
