// The log: one formatted line per message, to standard error with the
// program name in front, or to a sink that a test installs.
#pragma once

#include <RGSupport/Export.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace rg {

using LogSink = std::function<void(std::string_view message)>;

// Writes one message. Without a sink it goes to standard error as
// "<program>: <message>\n".
RG_EXPORT void logMessage(std::string_view message);

// Installs a sink (an empty function restores standard error) and returns
// the previous one.
RG_EXPORT LogSink setLogSink(LogSink sink);

// The text that stands in a message for an absent value.
inline constexpr std::string_view kLogNullText = "(null)";

// Fills a message format: each "%@" and "%d" takes the next argument in
// order (numbers are passed as their text); an absent argument is written
// as kLogNullText. "%%" is a percent sign. Surplus specifiers stay as written.
RG_EXPORT std::string formatMessage(std::string_view format,
                                    std::initializer_list<std::optional<std::string_view>> arguments);

// formatMessage, then logMessage.
RG_EXPORT void logFormat(std::string_view format,
                         std::initializer_list<std::optional<std::string_view>> arguments);

}  // namespace rg
