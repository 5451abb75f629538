// The preferred-localisation chain and the matching of localisation folder
// names. The English names of the common languages are known here (a test
// holds them against ICU); ICU, loaded on first use, names the rest.
#include "PreferredLocalisations.h"

#include "EnvironmentScope.h"
#include "IcuServices.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace rg::locale {
namespace {

// These four helpers spell out the ASCII ranges, so the process's C locale cannot alter how codes
// are parsed or compared.
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct Code {
    std::string language;  // lower case, 2 or 3 letters
    std::string region;    // upper case, may be empty
};

// Parses "de", "de_DE", "de-DE", "de_DE.UTF-8@euro" (charset and modifier
// dropped). Anything else is not a code.
bool parseCode(std::string_view text, Code& code) {
    std::size_t end = text.find_first_of(".@");
    if (end != std::string_view::npos) text = text.substr(0, end);
    std::size_t i = 0;
    while (i < text.size() && isAsciiAlpha(text[i])) ++i;
    // The length limit also separates codes from words: "C", "POSIX" and "German" are refused
    // here, and the callers handle them in their own way.
    if (i < 2 || i > 3) return false;
    std::string language;
    for (std::size_t k = 0; k < i; ++k) language += lower(text[k]);
    std::string region;
    if (i < text.size()) {
        if (text[i] != '_' && text[i] != '-') return false;
        std::string_view rest = text.substr(i + 1);
        // The region is any run of 2 to 8 letters or digits, so "es_419" passes and "zh-Hans"
        // gives the region "HANS". A second separator, as in "zh_Hans_CN", makes the whole text no
        // code.
        if (rest.size() < 2 || rest.size() > 8) return false;
        for (char c : rest) {
            if (!isAsciiAlnum(c)) return false;
            region += upper(c);
        }
    }
    // The output is written only after every check has passed; on false, code is left as it was.
    code.language = std::move(language);
    code.region = std::move(region);
    return true;
}

// The first occurrence keeps its place, since the order of the list is the order of preference.
void addUnique(std::vector<std::string>& codes, std::string code) {
    for (const std::string& existing : codes)
        if (existing == code) return;
    codes.push_back(std::move(code));
}

// One locale value gives its full code, then its bare language.
void addValue(std::vector<std::string>& codes, std::string_view value) {
    if (value.empty()) return;
    std::string_view base = value.substr(0, value.find_first_of(".@"));
    // Tested before parseCode, which would refuse both names. The charset is cut off first, so
    // "C.UTF-8" also gives "en".
    if (base == "C" || base == "POSIX") {
        addUnique(codes, "en");
        return;
    }
    Code code;
    if (!parseCode(value, code)) return;  // not a locale name: ignored
    if (!code.region.empty()) addUnique(codes, code.language + "_" + code.region);
    addUnique(codes, code.language);
}

// The names that string tables are found under most often.
const std::string_view* knownLanguageName(std::string_view language) {
    static const std::pair<std::string_view, std::string_view> known[] = {
        {"en", "English"}, {"de", "German"},     {"fr", "French"},  {"es", "Spanish"},  {"it", "Italian"},
        {"nl", "Dutch"},   {"pt", "Portuguese"}, {"ja", "Japanese"}, {"zh", "Chinese"}, {"ko", "Korean"},
        {"ru", "Russian"}, {"sv", "Swedish"},    {"da", "Danish"},  {"fi", "Finnish"},  {"pl", "Polish"},
        {"cs", "Czech"},   {"tr", "Turkish"},    {"el", "Greek"},   {"uk", "Ukrainian"}, {"hu", "Hungarian"},
    };
    for (const auto& [code, name] : known)
        if (code == language) return &name;
    return nullptr;
}

}  // namespace

// An unset variable and an empty one look the same to callers, as does any variable when
// secure_getenv withholds it from a privileged process. The view points into the environment
// itself and must be used or copied before the variable changes.
std::string_view environmentValue(const char* name) {
    const char* value = ::secure_getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// Normalises case and separator: "de-de.UTF-8" becomes "de_DE". An empty result means that the
// value is no code.
std::string icuLocaleId(std::string_view value) {
    Code code;
    if (value.empty() || !parseCode(value, code)) return {};  // "C" and "POSIX" are no codes
    return code.region.empty() ? code.language : code.language + "_" + code.region;
}

LocalisationChain localisationChainFor(std::string_view language, std::string_view lcAll,
                                       std::string_view lcMessages, std::string_view lang) {
    LocalisationChain chain;
    // The separator keeps equal text in different variables apart. preferredLocalisationChain
    // builds its signature in the same way; if the two differed, the chain would be rebuilt on
    // every call.
    for (std::string_view part : {language, lcAll, lcMessages, lang}) {
        chain.signature.append(part);
        chain.signature += '\x1f';
    }
    // Takes the colon-separated list in order; an empty element, as in "de::fr", adds nothing.
    // With language "de_AT:fr" and lang "en_GB.UTF-8" the codes become de_AT, de, fr, en_GB, en.
    while (!language.empty()) {
        std::size_t colon = language.find(':');
        addValue(chain.codes, language.substr(0, colon));
        if (colon == std::string_view::npos) break;
        language.remove_prefix(colon + 1);
    }
    // As the C library does for messages: the first of these that is set.
    for (std::string_view value : {lcAll, lcMessages, lang}) {
        if (value.empty()) continue;
        addValue(chain.codes, value);
        break;
    }
    addUnique(chain.codes, "en");
    return chain;
}

const LocalisationChain& preferredLocalisationChain() {
    if (const EnvironmentSnapshot* pinned = pinnedEnvironment()) return pinned->chain;
    thread_local LocalisationChain cached = localisationChainFor({}, {}, {}, {});
    thread_local std::string signature;
    std::string_view language = environmentValue("LANGUAGE");
    std::string_view lcAll = environmentValue("LC_ALL");
    std::string_view lcMessages = environmentValue("LC_MESSAGES");
    std::string_view lang = environmentValue("LANG");
    signature.clear();
    for (std::string_view part : {language, lcAll, lcMessages, lang}) {
        signature.append(part);
        signature += '\x1f';
    }
    if (signature != cached.signature) cached = localisationChainFor(language, lcAll, lcMessages, lang);
    return cached;
}

std::string englishLanguageName(std::string_view code) {
    Code parsed;
    if (!parseCode(code, parsed)) return {};
    struct Names {
        std::mutex mutex;
        std::map<std::string, std::string, std::less<>> byCode;
    };
    static Names* cache = new Names();  // never freed: lookups may run while the process exits
    std::lock_guard<std::mutex> lock(cache->mutex);
    std::map<std::string, std::string, std::less<>>& names = cache->byCode;
    if (auto it = names.find(parsed.language); it != names.end()) return it->second;
    std::string name;
    if (const std::string_view* known = knownLanguageName(parsed.language)) {
        name = *known;
    } else if (IcuServices* icu = icuServices()) {
        name = icu->englishLanguageName(parsed.language);
        // ICU hands back the code itself for a language it does not know.
        std::string folded;
        for (char c : name) folded += lower(c);
        if (folded == parsed.language) name.clear();
    }
    names.emplace(parsed.language, name);
    return name;
}

// Brings codes and English names to one form: "de" and "German" both give "german", and "de_DE"
// gives "german_DE". A language without a known name keeps its code.
std::string localisationKey(std::string_view nameOrCode) {
    std::string key;
    Code code;
    if (parseCode(nameOrCode, code)) {
        std::string name = englishLanguageName(code.language);
        for (char c : name.empty() ? code.language : name) key += lower(c);
        if (!code.region.empty()) key += "_" + code.region;
        return key;
    }
    for (char c : nameOrCode) key += lower(c);
    return key;
}

}  // namespace rg::locale
