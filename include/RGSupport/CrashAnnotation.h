// The crash annotation: one process-wide message that says what the process
// was doing (the data type whose reporter runs in-process), and handlers for
// the fatal signals that print it to standard error before the process dies;
// and a tool's main function guarded against exceptions that nothing caught.
#pragma once

#include <RGSupport/Export.h>

#include <optional>
#include <string>
#include <string_view>

namespace rg {

// Sets the message (at most 255 bytes are kept); nullopt clears it.
RG_EXPORT void setCrashAnnotationMessage(std::optional<std::string_view> message);
RG_EXPORT std::optional<std::string> crashAnnotationMessage();

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Each
// writes "<program>: fatal signal <n> while gathering <message>" (or without
// the "while" part when no message is set) with async-signal-safe calls,
// then lets the signal take its default action.
RG_EXPORT void installFatalSignalHandlers();

// Runs a tool's main function. An exception that escapes it, or that nothing
// catches anywhere (thrown through a noexcept function or on another thread:
// std::terminate), ends the process with one line on standard error
// ("<program>: out of memory", or "<program>: " and the exception's message)
// and exit status 1, never an abort.
RG_EXPORT int runToolMain(int (*body)(int argc, char** argv), int argc, char** argv);

}  // namespace rg
