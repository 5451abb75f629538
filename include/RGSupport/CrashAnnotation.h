// The crash annotation: one process-wide message that says what the process
// was doing (the data type whose reporter runs in-process), and handlers for
// the fatal signals that print it to standard error before the process dies.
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

}  // namespace rg
