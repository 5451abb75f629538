// An example reporter: the load average of the machine, from /proc/loadavg
// ("0.52 0.58 0.59 2/467 12345"). It reads through the path context, so
// RIGSCAN_SYSROOT replays another machine's file, and leaves out what the
// file does not tell, as every reporter should: a missing fact is not a failure.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::optional<std::int64_t> toInteger(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

class LoadAverageReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        // The data type, its level and the package version, from the manifest.
        rg::RGReporter::updateDictionary(dictionary);
        std::optional<std::string> text = rg::PathContext::system().readFile("/proc/loadavg", 4096);
        if (!text) return dictionary;  // no file, no item

        std::istringstream fields(*text);
        std::string one, five, fifteen, tasks;
        if (!(fields >> one >> five >> fifteen)) return dictionary;
        rg::PlistValue item = rg::PlistValue::dictionary();
        item.set(rg::keys::kName, rg::PlistValue::string("load_average"));
        // The averages as the kernel writes them: the renderers show them unchanged.
        item.set("one_minute", rg::PlistValue::string(one));
        item.set("five_minutes", rg::PlistValue::string(five));
        item.set("fifteen_minutes", rg::PlistValue::string(fifteen));
        if (fields >> tasks) {
            const auto slash = tasks.find('/');
            if (slash != std::string::npos) {
                if (auto runnable = toInteger(tasks.substr(0, slash)))
                    item.set("runnable_tasks", rg::PlistValue::integer(*runnable));
                if (auto total = toInteger(tasks.substr(slash + 1)))
                    item.set("tasks", rg::PlistValue::integer(*total));
            }
        }
        dictionary.get(rg::keys::kItems).append(item);
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(LoadAverageReporter)
