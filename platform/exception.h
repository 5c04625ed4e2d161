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

// Raised by the socket layer.
class ESocketException : public Exception {
public:
    using Exception::Exception;
};

// Raised by the stream and file layer (input/output errors).
class EInOutError : public Exception {
public:
    using Exception::Exception;
};
