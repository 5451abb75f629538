// rgplist: checks, converts and prints property lists (report documents,
// string tables) with the library's own codec.
#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/OutputFile.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/PlistValue.h>
#include <RGSupport/ShownText.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef RG_VERSION
// Used when the build defines no version. It must be a string literal, because run() joins it to
// "rgplist " at compile time.
#define RG_VERSION "unknown"
#endif

namespace {

using rg::PlistValue;

// Has no newline at its end: usageError puts it after the problem on one line and adds the newline
// itself.
constexpr const char* kUsage =
    "usage: rgplist validate FILE... | to-xml FILE [-o OUT] [--replace-invalid] | to-binary FILE [-o OUT] | "
    "dump FILE | to-json FILE [-o OUT]  (rgplist --help)";

constexpr const char* kHelp =
    "Usage: rgplist COMMAND [OPTIONS] FILE...\n"
    "Checks, converts and prints property lists in XML, binary or text form.\n"
    "\n"
    "Commands:\n"
    "  validate FILE...   print \"FILE: valid (xml|binary|text)\" or \"FILE: error: ...\" for each file;\n"
    "                     exit status 1 when any file is not a valid property list\n"
    "  to-xml FILE        write FILE as an XML property list\n"
    "  to-binary FILE     write FILE as a binary property list\n"
    "  dump FILE          print FILE as an indented tree with the type of every value visible\n"
    "  to-json FILE       write FILE as JSON (dates as ISO 8601 strings, data as base64)\n"
    "A FILE of \"-\" is standard input. An input larger than RIGSCAN_INPUT_LIMIT bytes (1 GiB by\n"
    "default) is refused.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   write to OUT instead of standard output (\"-\"): a regular file is\n"
    "                     replaced whole through a temporary file, a device or FIFO written\n"
    "                     straight\n"
    "  --replace-invalid  to-xml: write characters that XML cannot hold as \"?\" instead of failing\n"
    "  -h, -help, --help  show this help\n"
    "  -version, --version  show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, parsed or written, 2 on a usage error.\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Returns the exit status, so that a caller can report and leave in one return statement. The
// problem text often quotes an argument, hence shownText; kUsage is a constant and is printed as
// it is.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "rgplist: %s; %s\n", rg::shownText(problem).c_str(), kUsage);
    return kExitUsage;
}

int fileError(const std::string& file, const std::string& error) {
    // A name or a parser's words may hold what a terminal would act on.
    std::fprintf(stderr, "rgplist: %s: %s\n", rg::shownText(file).c_str(), rg::shownText(error).c_str());
    return kExitFailure;
}

// How messages name an input: "-" is standard input.
std::string shownName(const std::string& file) { return file == "-" ? "standard input" : file; }

// ---- dump ----

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
        // below. As unsigned they reach the last branch, so UTF-8 text is copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
                out += buffer;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Appends one value that is not a container, in a form that tells its type: strings are quoted,
// data stands in angle brackets, and reals are kept apart from integers. It adds no indent or
// newline; dump does that.
void appendScalar(std::string& out, const PlistValue& value) {
    switch (value.type()) {
    case rg::PlistType::String:
        appendQuoted(out, value.stringValue());
        break;
    case rg::PlistType::Integer:
        out += value.description();
        break;
    case rg::PlistType::Real: {
        // Always with a point or exponent, so 2.0 does not read as the integer 2.
        std::string digits = value.description();
        // The letters in the set keep ".0" off texts such as "1e+20", "nan" and "inf"; "2" becomes
        // "2.0".
        if (digits.find_first_of(".eEna") == std::string::npos) digits += ".0";
        out += digits;
        break;
    }
    case rg::PlistType::Boolean:
        out += value.boolValue() ? "true" : "false";
        break;
    case rg::PlistType::Date:
        out += value.description();
        break;
    case rg::PlistType::Data: {
        // The byte count printed is the full length, while the digits stop here: 33 bytes show as
        // "33 bytes", 64 hexadecimal digits and "...".
        constexpr std::size_t kShown = 32;
        std::string_view bytes = value.dataValue();
        out += "<data " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
        if (!bytes.empty()) {
            out += ": ";
            static constexpr char kHex[] = "0123456789abcdef";
            for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
                auto b = static_cast<unsigned char>(bytes[i]);
                // High half first, so the byte 0xA7 is written "a7".
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            if (bytes.size() > kShown) out += "...";
        }
        out += '>';
        break;
    }
    default:
        out += "null";
        break;
    }
}

// Writes the value at the current position and leaves the line open; the caller has already put
// the indent or key before it and adds the newline after it. Containers call back into dump with
// depth + 1, so depth is the number of containers around the value.
void dump(std::string& out, const PlistValue& value, int depth) {
    if (!value.isContainer()) {
        appendScalar(out, value);
        return;
    }
    if (depth > rg::kPlistMaxDepth) {  // parsers never give this; a guard all the same
        out += "...";
        return;
    }
    bool isDict = value.isDictionary();
    if (value.empty()) {
        out += isDict ? "{}" : "[]";
        return;
    }
    // Children sit one level deeper than the closing bracket: at depth 0 they get two spaces and
    // the bracket none, at depth 1 four and two.
    std::string indent(2 * static_cast<std::size_t>(depth + 1), ' ');
    out += isDict ? "{\n" : "[\n";
    if (isDict) {
        // Sorted keys make the output the same whatever order the dictionary holds them in. Each
        // key comes from this same dictionary, so find has an entry to return and its result can
        // be dereferenced.
        for (std::string_view key : value.sortedKeys()) {
            out += indent;
            appendQuoted(out, key);
            out += ": ";
            dump(out, *value.find(key), depth + 1);
            out += '\n';
        }
    } else {
        for (const PlistValue& element : value.elements()) {
            out += indent;
            dump(out, element, depth + 1);
            out += '\n';
        }
    }
    out.append(2 * static_cast<std::size_t>(depth), ' ');
    out += isDict ? "}" : "]";
}

// ---- commands ----

// A file given to this tool claims to hold a property list, so a blank one is refused.
bool parseFile(const std::string& path, rg::PlistParseResult& result) {
    // Nothing in this tool changes a parsed tree, so an immutable one will do. When parsing fails,
    // result.error holds the message that the callers print.
    result = rg::readPlistInput(path, rg::kPlistFormsAll, rg::PlistMutability::Immutable, true);
    return result.ok();
}

// A bad file does not end the run. Each file gets its line on standard output, errors included,
// and status stays 1 once set: good, bad, good prints three lines and returns 1.
int validate(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
        // Declared inside the loop, so that no tree or error carries over from one file to the
        // next and each tree is released before the next file is read.
        rg::PlistParseResult result;
        std::string line;
        if (parseFile(file, result)) {
            line = shownName(file) + ": valid (" + rg::plistFormatName(result.format) + ")\n";
        } else {
            line = shownName(file) + ": error: " + result.error + "\n";
            status = kExitFailure;
        }
        std::fputs(line.c_str(), stdout);
    }
    return status;
}

int emit(const std::string& file, const std::string& output, const rg::PlistWriteResult& written) {
    // A failed conversion is blamed on the input and returns before the target is touched; a
    // failed write, below, is blamed on the output.
    if (!written.ok) return fileError(shownName(file), written.error);
    const std::string target = output.empty() ? "-" : output;
    if (std::optional<rg::OutputFileError> error = rg::writeOutputFile(target, written.bytes))
        return fileError(target == "-" ? "standard output" : target, error->message);
    return 0;
}

using Sink = std::function<bool(std::string_view)>;

// A file replaced through a temporary one is written as it is made, so the
// output is never held whole; anything written straight (standard output, a
// FIFO, a device) gets it whole or not at all, as before. write makes the
// output: whole without a sink, into the sink when it is given one.
int emitStreamed(const std::string& file, const std::string& output,
                 const std::function<rg::PlistWriteResult(const Sink*)>& write) {
    struct stat st;
    // lstat does not follow links, so a symbolic link is not a regular file here and takes the
    // straight path. A name that does not exist yet counts as replaced. errno is read only when
    // lstat has failed, and st only when it has succeeded.
    const bool replaced = !output.empty() && output != "-" &&
                          (::lstat(output.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT);
    if (!replaced) return emit(file, output, write(nullptr));
    // Shared by open, the sink and commit. It is still empty when the writer itself fails, and
    // that is how the two causes are told apart after the write.
    rg::OutputFileError error;
    std::unique_ptr<rg::OutputFile> out = rg::OutputFile::open(output, error);
    if (!out) return fileError(output, error.message);
    const Sink sink = [&](std::string_view piece) { return out->write(piece, error); };
    rg::PlistWriteResult written = write(&sink);
    // This test must come before the next one: a failed sink also makes written.ok false, and the
    // message should then name the output file and not the input.
    if (!written.ok && !error.message.empty()) return fileError(output, error.message);
    if (!written.ok) return fileError(shownName(file), written.error);  // the file is left as it was
    // Commit comes last, after the writer has reported success; each failure above returns without
    // reaching it.
    if (!out->commit(error)) return fileError(output, error.message);
    return 0;
}

// What the command line asked for. An empty output means that -o was not given, which is why run()
// refuses an empty name and can spot a second -o by finding output already filled.
struct Options {
    std::string command;
    std::vector<std::string> files;
    std::string output;
    bool replaceInvalid = false;
};

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("missing command");
    // Help and version are looked for before anything else is checked, so "rgplist to-xml --help"
    // works without a FILE. The search ends at "--", so "rgplist validate -- -h" checks a file
    // named "-h".
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "-help" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "-version" || arg == "--version") {
            std::puts("rgplist " RG_VERSION);
            return 0;
        }
    }

    Options options;
    options.command = args[0];
    static constexpr std::string_view kCommands[] = {"validate", "to-xml", "to-binary", "dump", "to-json"};
    bool known = false;
    for (std::string_view command : kCommands) known = known || options.command == command;
    if (!known) {
        // The command has to be the first argument. An option put there, as in "-o out to-xml in",
        // is reported as an unknown option; an empty argument is reported as an unknown command.
        if (!options.command.empty() && options.command[0] == '-')
            return usageError("unknown option '" + options.command + "'");
        return usageError("unknown command '" + options.command + "'");
    }
    bool outputAllowed = options.command != "validate" && options.command != "dump";
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is a file, standard input, and so is an empty argument. After "--" everything
        // is a file, whatever it starts with.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if ((arg == "-o" || arg == "--output") && outputAllowed) {
            if (i + 1 >= args.size()) return usageError("option '" + arg + "' needs a file name");
            if (!options.output.empty()) return usageError("more than one output file");
            // Steps over the name so that the loop does not take it for an input file. The name
            // may start with "-"; a plain "-" means standard output.
            options.output = args[++i];
            if (options.output.empty()) return usageError("empty output file name");
        } else if (arg == "--replace-invalid" && options.command == "to-xml") {
            options.replaceInvalid = true;
        } else {
            // Also reached by known options that the command does not take, such as -o with dump,
            // so the message names the command.
            return usageError("unknown option '" + arg + "' for " + options.command);
        }
    }
    if (options.files.empty()) return usageError("missing FILE for " + options.command);
    // Must stay ahead of the check below, since validate is the one command that takes several
    // files.
    if (options.command == "validate") return validate(options.files);
    if (options.files.size() > 1) return usageError(options.command + " takes one FILE");

    const std::string& file = options.files[0];
    // The tree is never freed: the process ends right after its last use, and
    // freeing millions of nodes one by one would cost more than writing them
    // out. A static pointer keeps it reachable, so leak checkers stay quiet.
    static auto* const kept = new rg::PlistParseResult();
    rg::PlistParseResult& parsed = *kept;
    if (!parseFile(file, parsed)) return fileError(shownName(file), parsed.error);
    const PlistValue& value = parsed.value;
    if (options.command == "to-xml") {
        const auto invalid = options.replaceInvalid ? rg::XmlInvalidChars::Replace : rg::XmlInvalidChars::Fail;
        return emitStreamed(file, options.output, [&](const Sink* sink) {
            return sink ? rg::writePlistXml(value, invalid, *sink) : rg::writePlistXml(value, invalid);
        });
    }
    if (options.command == "to-binary")
        return emitStreamed(file, options.output, [&](const Sink* sink) {
            return sink ? rg::writePlistBinary(value, *sink) : rg::writePlistBinary(value);
        });
    if (options.command == "to-json") {
        rg::PlistWriteResult json = rg::writePlistJson(parsed.value);
        // Makes the output end in a newline without doubling one that is there. The empty test
        // must come first, because back() on an empty string is undefined. Needing the finished
        // bytes, this command goes through emit and is not streamed.
        if (json.ok && (json.bytes.empty() || json.bytes.back() != '\n')) json.bytes += '\n';
        return emit(file, options.output, json);
    }
    // The other four commands have returned by now, so this is dump. The tree is put into a write
    // result with ok set by hand so that emit can deliver it; the empty output name sends it to
    // standard output.
    rg::PlistWriteResult text;
    text.ok = true;
    dump(text.bytes, parsed.value, 0);
    text.bytes += '\n';
    return emit(file, {}, text);
}

}  // namespace

int main(int argc, char** argv) { return rg::runToolMain(run, argc, argv); }
