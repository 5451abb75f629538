// rigscan-fleet: questions across the machines whose reports the collector
// stored. Each command is one query of the store; show renders the stored
// report document as rigscan renders a document it opens.
#include "DataTypeNames.h"
#include "FleetStore.h"
#include "SectionsText.h"

#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ShownText.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef RG_VERSION
// Used when the build defines no version.
#define RG_VERSION "0"
#endif

namespace {

using rg::fleet::FactCondition;

// Exit statuses: 1 when the work fails, 2 when the command line is wrong.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// Written as schemaVersion into every JSON answer, so that scripts can tell the layout.
constexpr int kJsonVersion = 1;

constexpr const char* kUsage =
    "usage: rigscan-fleet [--database LOCATION] list [-json]\n"
    "       rigscan-fleet [--database LOCATION] show SERIAL [DATATYPE...]\n"
    "       rigscan-fleet [--database LOCATION] history SERIAL [-json]\n"
    "       rigscan-fleet [--database LOCATION] find 'FACT OP VALUE [and FACT OP VALUE]...' [-json]\n"
    "       rigscan-fleet -help | -version\n"
    "\n"
    "  list            the machines: serial number, the latest report's facts, when last seen\n"
    "  show            the latest report of a machine as text, as rigscan -open shows a document\n"
    "  history         the reports received from a machine\n"
    "  find            the machines whose latest report meets every condition\n"
    "  --database      a SQLite file, or a postgresql:// URI (default: the collector's file,\n"
    "                  rigscan/fleet.sqlite under $XDG_STATE_HOME or ~/.local/state)\n"
    "  -json           for scripts: list, history and find as JSON\n"
    "  -help           this text; -version: the version\n"
    "\n"
    "Facts: model, memory, firmware, os, disk. Operators: < <= = != >= > and ~ (contains).\n"
    "Sizes take B, KB, MB, GB, TB (powers of 1000, as reports show byte counts) or KiB, MiB,\n"
    "GiB, TiB (powers of 1024); texts compare exactly, in byte order; quote a text that holds\n"
    "\" and \". \"--\" ends the options.\n";

// Prints the message as it stands, unlike failure(), which passes it through shownText() itself. A
// caller that quotes typed text has to clean it first.
int usageError(const std::string& message) {
    std::fprintf(stderr, "rigscan-fleet: %s\n", message.c_str());
    return kUsageError;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "rigscan-fleet: %s\n", rg::shownText(message).c_str());
    return kFailure;
}

// Returns the exit status, so that a command can end with it.
int writeOut(std::string_view bytes) {
    // The flush belongs to the check: output is buffered, and an error such as a full disk may
    // show only when the buffer is written.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        return failure(std::string("standard output: ") + std::strerror(errno));
    return 0;
}

// ---- conditions ----

struct FactName {
    std::string_view name;
    FactCondition::Fact fact;
    // Decides how a value is read: a size goes through parseSize() into a number, anything else is
    // kept as text.
    bool isSize;
};

// Names are in lower case because parseConditions() lowers the typed name before it compares.
constexpr FactName kFacts[] = {
    {"model", FactCondition::Fact::Model, false},
    {"memory", FactCondition::Fact::Memory, true},
    {"firmware", FactCondition::Fact::FirmwareVersion, false},
    {"os", FactCondition::Fact::OsVersion, false},
    {"disk", FactCondition::Fact::DiskSize, true},
};

// Longer operators first, so that "<=" is not read as "<".
constexpr std::pair<std::string_view, FactCondition::Op> kOperators[] = {
    {"<=", FactCondition::Op::LessOrEqual}, {">=", FactCondition::Op::GreaterOrEqual},
    {"!=", FactCondition::Op::NotEqual},    {"==", FactCondition::Op::Equal},
    {"<", FactCondition::Op::Less},         {">", FactCondition::Op::Greater},
    {"=", FactCondition::Op::Equal},        {"~", FactCondition::Op::Contains},
};

// One spelling of a unit and the bytes it stands for.
struct SizeUnit {
    std::string_view name;
    std::int64_t bytes;
};

// Matched against the lowered, trimmed unit, so entries must be in lower case. Because of the
// lowering "Mb" and "MB" mean the same.
constexpr SizeUnit kUnits[] = {
    {"b", 1},
    {"byte", 1},
    {"bytes", 1},
    {"kb", 1000},
    {"mb", 1000 * 1000},
    {"gb", 1000LL * 1000 * 1000},
    {"tb", 1000LL * 1000 * 1000 * 1000},
    {"kib", 1LL << 10},
    {"mib", 1LL << 20},
    {"gib", 1LL << 30},
    {"tib", 1LL << 40},
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The cast to unsigned char is needed: tolower() is undefined for negative values, which bytes
// above 0x7F have where char is signed.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the same text and lives no longer than it; text of nothing but spaces
// gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// "8", "8.5 GB", "512MiB": a byte count, or nullopt.
std::optional<std::int64_t> parseSize(std::string_view text) {
    // The text is split into whole digits, an optional fraction and a unit. "8.5 GB" gives 8 *
    // 10^9, then the digit 5 adds 5 * 10^8, for 8500000000 bytes.
    text = trimmed(text);
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // At least one digit must come first, so ".5" and "-1" are refused.
    if (digits == 0) return std::nullopt;
    std::string_view whole = text.substr(0, digits), fraction;
    std::size_t end = digits;
    if (end < text.size() && text[end] == '.') {
        std::size_t fractionEnd = end + 1;
        while (fractionEnd < text.size() && std::isdigit(static_cast<unsigned char>(text[fractionEnd]))) ++fractionEnd;
        fraction = text.substr(end + 1, fractionEnd - end - 1);
        // A point needs digits after it: "8." is not a size.
        if (fraction.empty()) return std::nullopt;
        end = fractionEnd;
    }
    // Trimmed again, so "8GB" and "8 GB" are the same. With no unit the number counts bytes.
    const std::string unitName = lowered(trimmed(text.substr(end)));
    std::int64_t unit = 1;
    if (!unitName.empty()) {
        const auto found = std::find_if(std::begin(kUnits), std::end(kUnits),
                                        [&](const SizeUnit& u) { return u.name == unitName; });
        if (found == std::end(kUnits)) return std::nullopt;
        unit = found->bytes;
    }
    std::int64_t count = 0;
    // from_chars reports a number too large for 64 bits, and the division tests the product before
    // it is formed. With TiB the largest count is 8388607, since 8388608 * 2^40 is 2^63.
    if (std::from_chars(whole.data(), whole.data() + whole.size(), count).ec != std::errc() ||
        count > INT64_MAX / unit)
        return std::nullopt;
    std::int64_t bytes = count * unit;
    // The fraction, digit by digit, rounded down to whole bytes.
    std::int64_t scale = unit;
    for (char digit : fraction) {
        // A further digit would be worth less than one byte, so the rest is ignored: "8.5" without
        // a unit gives 8.
        if (scale < 10) break;
        scale /= 10;
        const std::int64_t add = (digit - '0') * scale;
        // Compared by subtraction, because the sum itself could overflow.
        if (bytes > INT64_MAX - add) return std::nullopt;
        bytes += add;
    }
    return bytes;
}

// The position of the next " and " (any case, any spaces) from position, or npos.
std::size_t nextAnd(std::string_view text, std::size_t from) {
    // The word must have a space before it and a space or the end after it, so "sand" and
    // "android" do not match. In "memory < 8 GB and os ~ bookworm" the result is 14. Quotes mean
    // nothing here, so parseConditions() steps over a quoted value before it calls this.
    for (std::size_t i = from; i + 3 <= text.size(); ++i) {
        if (i == 0 || !isSpace(text[i - 1])) continue;
        if (lowered(text.substr(i, 3)) != "and") continue;
        if (i + 3 < text.size() && !isSpace(text[i + 3])) continue;
        return i;
    }
    return std::string_view::npos;
}

// "memory < 8 GB and os ~ bookworm": the conditions, or an error line.
std::optional<std::vector<FactCondition>> parseConditions(std::string_view text, std::string& error) {
    // One round of the loop reads one condition: fact, operator, value, then either the end or
    // "and". at is the cursor that all steps share and it only moves forward. On an error the
    // conditions read so far are dropped and error holds the reason.
    std::vector<FactCondition> conditions;
    std::size_t at = 0;
    auto skipSpaces = [&] {
        while (at < text.size() && isSpace(text[at])) ++at;
    };
    for (;;) {
        skipSpaces();
        const std::size_t nameStart = at;
        while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
        const std::string name = lowered(text.substr(nameStart, at - nameStart));
        const auto fact = std::find_if(std::begin(kFacts), std::end(kFacts),
                                       [&](const FactName& f) { return f.name == name; });
        // An empty name matches no entry either, and the message tells the two cases apart.
        if (fact == std::end(kFacts)) {
            error = name.empty() ? "a condition needs a fact: model, memory, firmware, os or disk"
                                 : "unknown fact '" + name + "' (model, memory, firmware, os or disk)";
            return std::nullopt;
        }
        skipSpaces();
        // Takes the first entry that the remaining text starts with, which is why the order of
        // kOperators matters. At the end of the text the rest is empty and nothing matches.
        const auto op = std::find_if(std::begin(kOperators), std::end(kOperators),
                                     [&](const auto& o) { return text.substr(at).starts_with(o.first); });
        if (op == std::end(kOperators)) {
            error = "'" + name + "' needs an operator: < <= = != >= > or ~";
            return std::nullopt;
        }
        at += op->first.size();
        skipSpaces();
        std::string value;
        // Either quote mark may open the value and the same one must close it. There are no
        // escapes, so a value can hold the other mark but not its own.
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
            const std::size_t close = text.find(text[at], at + 1);
            if (close == std::string_view::npos) {
                error = "a quoted value of '" + name + "' has no closing quote";
                return std::nullopt;
            }
            // Kept as typed, spaces included. A quoted text may be empty, while an unquoted value
            // may not.
            value = std::string(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            // An unquoted value runs to the next "and" or to the end; npos is the largest value,
            // so min() turns it into the length. In "os ~ Debian 12 and disk > 1 TB" the value is
            // "Debian 12".
            const std::size_t end = std::min(nextAnd(text, at), text.size());
            value = std::string(trimmed(text.substr(at, end - at)));
            at = end;
            if (value.empty()) {
                error = "'" + name + " " + std::string(op->first) + "' needs a value";
                return std::nullopt;
            }
        }
        FactCondition condition;
        condition.fact = fact->fact;
        condition.op = op->second;
        if (fact->isSize) {
            // A size is compared as a number, and there is no text to search in.
            if (condition.op == FactCondition::Op::Contains) {
                error = "~ (contains) goes with model, firmware and os, not with " + name;
                return std::nullopt;
            }
            const std::optional<std::int64_t> bytes = parseSize(value);
            if (!bytes) {
                error = "'" + rg::shownText(value) + "' is not a size (like 8 GB, 512 MiB or 1.5 TB)";
                return std::nullopt;
            }
            // Only the field that suits the fact is set: number for sizes, text for the others.
            condition.number = *bytes;
        } else {
            condition.text = std::move(value);
        }
        conditions.push_back(std::move(condition));
        skipSpaces();
        if (at == text.size()) return conditions;
        // The next "and" must begin exactly at the cursor; one further on does not count. After os
        // = "a" b and disk > 1 TB the message points at "b and disk > 1 TB".
        if (nextAnd(text, at > 0 ? at - 1 : 0) != at) {
            error = "expected 'and' before '" + rg::shownText(text.substr(at)) + "'";
            return std::nullopt;
        }
        // Another condition has to follow: a trailing "and" fails in the next round for want of a
        // fact.
        at += 3;
    }
}

// ---- output ----

// Milliseconds since 1970 as ISO 8601 UTC, to the second or the millisecond.
std::string isoTime(std::int64_t milliseconds, bool withMilliseconds) {
    // Division rounds towards zero, so a time before 1970 with a remainder needs one second less.
    // -1 ms becomes second -1, and the fraction below becomes 999, which gives
    // 1969-12-31T23:59:59.999Z.
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0));
    std::tm parts{};
    // A time whose year does not fit is shown as the plain number of milliseconds.
    if (!::gmtime_r(&seconds, &parts)) return std::to_string(milliseconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    if (withMilliseconds) {
        char fraction[8];
        // Adding 1000 before the second remainder keeps the fraction from 0 to 999 for negative
        // times too.
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(((milliseconds % 1000) + 1000) % 1000));
        out += fraction;
    }
    return out + "Z";
}

// Goes by the sign alone: any negative level is "mini" and any positive one "full".
const char* levelName(int level) { return level < 0 ? "mini" : level == 0 ? "basic" : "full"; }

// Counts the bytes that are not UTF-8 continuation bytes, that is, code points. "é" has two bytes
// but counts as one, which keeps the columns aligned.
std::size_t shownWidth(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Rows as columns two spaces apart, each cell without control characters.
std::string table(std::vector<std::vector<std::string>> rows) {
    // The first row fixes the number of columns: there must be one, and no later row may have more
    // cells. The callers put their headings there.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Cleaned in place before it is measured, so that the widths fit the text that is
            // printed in the second pass.
            row[i] = rg::shownText(row[i]);
            widths[i] = std::max(widths[i], shownWidth(row[i]));
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell gets no padding; spaces left at the end of a line by empty cells are
            // removed below.
            if (i + 1 < row.size()) line.append(widths[i] - shownWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// A fact that the report did not give is shown as "-".
std::string sizeText(const std::optional<std::int64_t>& bytes) {
    return bytes ? rg::FileSizeDescription(*bytes, rg::kFileSizeVolume) : "-";
}

int writeJson(const rg::PlistValue& root) {
    rg::PlistWriteResult json = rg::writePlistJson(root);
    // The whole text is made before any of it is written, so a failure here leaves standard output
    // empty.
    if (!json.ok) return failure("cannot write JSON: " + json.error);
    return writeOut(json.bytes);
}

// The frame that the JSON answers share; key names the list, and a caller may add more keys, as
// printHistory() does.
rg::PlistValue jsonRoot(std::string_view key, const rg::PlistValue& list) {
    rg::PlistValue root = rg::PlistValue::dictionary();
    root.set("schemaVersion", rg::PlistValue::integer(kJsonVersion));
    root.set(key, list);
    return root;
}

// Serves both list and find, so their output has the same form.
int printMachines(const std::vector<rg::fleet::MachineSummary>& machines, bool json) {
    if (json) {
        rg::PlistValue list = rg::PlistValue::array();
        for (const auto& machine : machines) {
            rg::PlistValue entry = rg::PlistValue::dictionary();
            entry.set("serialNumber", rg::PlistValue::string(machine.serialNumber));
            // JSON gives times to the millisecond, the table to the second.
            entry.set("firstSeen", rg::PlistValue::string(isoTime(machine.firstSeen, true)));
            entry.set("lastSeen", rg::PlistValue::string(isoTime(machine.lastSeen, true)));
            entry.set("latestReport", rg::PlistValue::integer(machine.latestReport));
            const rg::fleet::MachineFacts& facts = machine.facts;
            // A missing fact leaves its key out, where the table shows "-".
            if (facts.model) entry.set("model", rg::PlistValue::string(*facts.model));
            if (facts.memoryBytes) entry.set("memoryBytes", rg::PlistValue::integer(*facts.memoryBytes));
            if (facts.firmwareVersion) entry.set("firmwareVersion", rg::PlistValue::string(*facts.firmwareVersion));
            if (facts.osVersion) entry.set("osVersion", rg::PlistValue::string(*facts.osVersion));
            if (facts.diskBytes) entry.set("diskBytes", rg::PlistValue::integer(*facts.diskBytes));
            list.append(entry);
        }
        return writeJson(jsonRoot("machines", list));
    }
    // With no machines the table is left out, headings too, and the status is 0; as JSON the same
    // result is an empty list.
    if (machines.empty()) return 0;
    // The headings must keep the order of the cells pushed below.
    std::vector<std::vector<std::string>> rows = {{"SERIAL", "MODEL", "MEMORY", "DISK", "FIRMWARE", "OS", "LAST SEEN"}};
    for (const auto& machine : machines) {
        const rg::fleet::MachineFacts& facts = machine.facts;
        rows.push_back({machine.serialNumber, facts.model.value_or("-"), sizeText(facts.memoryBytes),
                        sizeText(facts.diskBytes), facts.firmwareVersion.value_or("-"), facts.osVersion.value_or("-"),
                        isoTime(machine.lastSeen, false)});
    }
    return writeOut(table(std::move(rows)));
}

// The shared answer of history and show for a serial number without reports; the status is 1.
int noMachine(const std::string& serial) { return failure("no reports of a machine with serial number '" + serial + "'"); }

int printHistory(rg::fleet::FleetStore& store, const std::string& serial, bool json) {
    const std::vector<rg::fleet::StoredReport> reports = store.history(serial);
    // Checked before the format is chosen, so -json gives no empty list here but the error, unlike
    // printMachines().
    if (reports.empty()) return noMachine(serial);
    if (json) {
        rg::PlistValue list = rg::PlistValue::array();
        for (const auto& report : reports) {
            rg::PlistValue entry = rg::PlistValue::dictionary();
            entry.set("id", rg::PlistValue::integer(report.id));
            entry.set("receivedAt", rg::PlistValue::string(isoTime(report.receivedAt, true)));
            entry.set("detailLevel", rg::PlistValue::string(levelName(report.detailLevel)));
            entry.set("sender", rg::PlistValue::string(report.sender));
            list.append(entry);
        }
        rg::PlistValue root = jsonRoot("reports", list);
        // Added here because jsonRoot() knows only the list.
        root.set("serialNumber", rg::PlistValue::string(serial));
        return writeJson(root);
    }
    std::vector<std::vector<std::string>> rows = {{"REPORT", "RECEIVED", "LEVEL", "SENDER"}};
    for (const auto& report : reports)
        rows.push_back({std::to_string(report.id), isoTime(report.receivedAt, false), levelName(report.detailLevel),
                        report.sender});
    return writeOut(table(std::move(rows)));
}

// The stored document, opened as rigscan -open opens a file: through an
// anonymous file in memory, so that nothing of it lands on a disk.
int showReport(rg::fleet::FleetStore& store, const std::string& serial, const std::vector<std::string>& typed) {
    const std::optional<std::string> stored = store.latestDocument(serial);
    if (!stored) return noMachine(serial);
    // Made before the descriptor, so that a failure here has nothing to close.
    std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
    if (!document) return failure("cannot create a document");
    const int fd = ::memfd_create("rigscan-fleet-report", MFD_CLOEXEC);
    if (fd < 0) return failure(std::string("cannot hold the report: ") + std::strerror(errno));
    std::size_t written = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped; a call
    // broken off by a signal is repeated.
    while (written < stored->size()) {
        const ssize_t n = ::write(fd, stored->data() + written, stored->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return failure(std::string("cannot hold the report: ") + std::strerror(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // readFromURL() takes a path, and this one leads to the memory file. Opening it anew starts at
    // offset 0, although fd itself stands at the end after the writes.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::optional<rg::DocumentError> error;
    document->setDetailLevel(rg::keys::kDetailFull);  // opening lowers it to the document's own level
    // fd must stay open until this returns, because the path is good only as long as the
    // descriptor exists. It is closed before the result is looked at, so both outcomes release it.
    const bool read = document->readFromURL(path, rg::RGDocument::kSystemReportType, error);
    ::close(fd);
    if (!read) {
        std::string why = error ? error->message : "cannot be read";
        // The descriptor's path would mean nothing to the reader of the message, so a leading one
        // is replaced.
        if (why.starts_with(path)) why.replace(0, path.size(), "the stored report");
        return failure("cannot open the latest report of '" + serial + "': " + why);
    }
    std::vector<std::string> dataTypes;
    // Typed names are resolved against this document and keep the order in which they were typed.
    if (!typed.empty()) {
        const rigscan::DataTypeNames names = rigscan::DataTypeNames::catalogued(*document);
        for (const std::string& name : typed) {
            std::string why;
            std::optional<std::string> identifier = names.resolve(name, why);
            // Output is written only at the end, so one unknown name stops the command before
            // anything is printed.
            if (!identifier) return usageError(why);
            // Compared after resolving, so two names for the same data type give one section.
            if (std::find(dataTypes.begin(), dataTypes.end(), *identifier) == dataTypes.end())
                dataTypes.push_back(std::move(*identifier));
        }
    } else {
        // With no names typed, every data type that the document lists is shown.
        dataTypes = document->dataTypes();
    }
    return writeOut(document->reportHeader().utf8() + rigscan::sectionsText(*document, dataTypes));
}

// ---- the command line ----

struct Options {
    // Unset means the default location, and also tells the parser that no --database has come yet.
    std::optional<std::string> database;
    bool json = false;
    std::vector<std::string> words;  // the command and its arguments
};

// Works in three steps: sort the arguments into options and words, check the command with its
// arguments, then open the store and ask. A wrong command line therefore ends with status 2 before
// any database is touched.
int run(int argc, char** argv) {
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Options may stand before or after the command. An empty argument and a lone "-" count as
        // words, and so does everything after "--", which lets a serial number begin with a dash.
        if (optionsEnded || word.empty() || word.front() != '-' || word == "-") {
            options.words.emplace_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word == "-h" || word == "-help" || word == "--help") {
            // Acts as soon as it is met, so later arguments are not checked.
            std::fputs(kUsage, stdout);
            return 0;
        } else if (word == "-version" || word == "--version") {
            std::printf("rigscan-fleet %s\n", RG_VERSION);
            return 0;
        } else if (word == "-json" || word == "--json") {
            options.json = true;
        } else if (word == "--database" || word == "-database") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty())
                return usageError(std::string(word) + " needs a SQLite file or a postgresql:// URI");
            if (options.database) return usageError("only one --database per run");
            // Takes the value along, so the loop does not see it as a word.
            options.database = argv[++i];
        } else if (word.starts_with("--database=")) {
            if (options.database) return usageError("only one --database per run");
            options.database = std::string(word.substr(std::strlen("--database=")));
            if (options.database->empty()) return usageError("--database needs a SQLite file or a postgresql:// URI");
        } else {
            return usageError("unknown option '" + rg::shownText(word) + "'");
        }
    }
    if (options.words.empty()) return usageError("a command is needed: list, show, history or find");
    const std::string command = options.words.front();
    const std::vector<std::string> arguments(options.words.begin() + 1, options.words.end());
    std::vector<FactCondition> conditions;
    // Each command checks its own arguments; conditions stays empty for all but find.
    if (command == "list") {
        if (!arguments.empty()) return usageError("unexpected argument '" + rg::shownText(arguments.front()) + "'");
    } else if (command == "show" || command == "history") {
        if (arguments.empty()) return usageError(command + " needs a serial number");
        // show takes more words after the serial number, the data types; history takes none.
        if (command == "history" && arguments.size() > 1)
            return usageError("unexpected argument '" + rg::shownText(arguments[1]) + "'");
        if (command == "show" && options.json) return usageError("-json goes with list, history and find");
    } else if (command == "find") {
        if (arguments.empty()) return usageError("find needs a condition, like 'memory < 8 GB'");
        std::string text;
        // Joined with single spaces, so a condition that the shell split into words reads the same
        // as one in quotes: find memory '<' 8 GB becomes "memory < 8 GB".
        for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + argument;
        std::string error;
        std::optional<std::vector<FactCondition>> parsed = parseConditions(text, error);
        if (!parsed) return usageError(error);
        conditions = std::move(*parsed);
    } else {
        return usageError("unknown command '" + rg::shownText(command) + "' (list, show, history or find)");
    }

    try {
        const std::string location = options.database ? *options.database : rg::fleet::FleetStore::defaultLocation();
        // Any location without one of these two prefixes is treated as a file.
        const bool sqlite = !location.starts_with("postgresql://") && !location.starts_with("postgres://");
        // Asking questions makes no database: a missing file is most likely a mistyped name.
        struct stat info {};
        // Only a file that does not exist is answered here; any other trouble with the path is
        // left for open() to meet.
        if (sqlite && location != "-" && ::stat(location.c_str(), &info) != 0 && errno == ENOENT)
            return failure(location + ": no such database (the collector makes it when it stores its first report)");
        std::unique_ptr<rg::fleet::FleetStore> store = rg::fleet::FleetStore::open(location);
        if (command == "list") return printMachines(store->machines(), options.json);
        if (command == "history") return printHistory(*store, arguments.front(), options.json);
        // The words after the serial number are passed on as the data types to show.
        if (command == "show") return showReport(*store, arguments.front(), {arguments.begin() + 1, arguments.end()});
        return printMachines(store->find(conditions), options.json);
    } catch (const rg::fleet::StoreError& error) {
        // Covers finding the default location, opening the store and the queries alike.
        return failure(error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Errors other than StoreError, such as running out of memory, also end with a message and
    // status 1 instead of an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}
