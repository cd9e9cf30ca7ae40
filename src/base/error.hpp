#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ferrolinde::base {

// The root of every library error class. Each library derives exactly one class from it, carrying
// its own variant; the binding layer maps those classes to Python exceptions and nothing else
// leaves a library except `Fault` (and std::bad_alloc).
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A failed internal invariant: a bug, not a bad input. The binding layer turns it into its
// BaseException subclass so that ordinary `except Exception` handlers do not swallow it.
class Fault : public std::exception {
public:
    explicit Fault(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] void raise_fault(std::string_view message, const char* file, int line);

}  // namespace ferrolinde::base

// Checks an internal invariant; a false condition throws base::Fault naming the place.
#define FL_ENSURE(condition, message)                                        \
    do {                                                                     \
        if (!(condition)) {                                                  \
            ::ferrolinde::base::raise_fault((message), __FILE__, __LINE__);  \
        }                                                                    \
    } while (false)
