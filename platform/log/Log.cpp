// The process log.
#include <RGSupport/Log.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace rg {
namespace {

// Builds a message from a format and its arguments and delivers it as one piece, either to the
// installed sink or, without one, to stderr with the program's name in front. One mutex covers the
// shared sink during the whole delivery, so messages from several threads come out one after
// another. A sink must therefore not log or replace the sink while it runs.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

}  // namespace

void logMessage(std::string_view message) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (currentSink()) {
        currentSink()(message);
        return;
    }
    std::string line;
    line.reserve(message.size() + 32);
    line += program_invocation_short_name;
    line += ": ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// An empty sink brings the stderr output back; the old sink is returned so that a caller can
// restore it.
LogSink setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

std::string formatMessage(std::string_view format,
                          std::initializer_list<std::optional<std::string_view>> arguments) {
    std::string out;
    out.reserve(format.size() + 64);
    auto next = arguments.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            char specifier = format[i + 1];
            if (specifier == '%') {
                out += '%';
                ++i;
                continue;
            }
            // With no argument left the specifier stays as text: "%@ of %d" with just "3" gives "3
            // of %d".
            if ((specifier == '@' || specifier == 'd') && next != arguments.end()) {
                out += next->has_value() ? **next : kLogNullText;
                ++next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

void logFormat(std::string_view format, std::initializer_list<std::optional<std::string_view>> arguments) {
    logMessage(formatMessage(format, arguments));
}

}  // namespace rg
