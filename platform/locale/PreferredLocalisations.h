// The user's preferred localisations for string tables, from the
// environment: each entry of LANGUAGE, then the first set of LC_ALL,
// LC_MESSAGES and LANG, then English. "en" and "English" name the same
// localisation, and so do any code and its language's English name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rg::locale {

struct LocalisationChain {
    std::string signature;           // the environment values it was built from
    std::vector<std::string> codes;  // best first, e.g. "de_DE", "de", "en"; always ends with "en"
};

// The chain for the current environment. The environment is read on every
// call (so a change takes effect at once) but the chain is rebuilt only when
// it changed. The reference stays valid until the next call on this thread.
const LocalisationChain& preferredLocalisationChain();

// The chain for given values (empty = unset); what the above uses.
LocalisationChain localisationChainFor(std::string_view language, std::string_view lcAll,
                                       std::string_view lcMessages, std::string_view lang);

// The English name of a language code ("de" -> "German"); empty when the
// code is not one that ICU knows.
std::string englishLanguageName(std::string_view code);

// A key under which the spellings of one localisation compare equal:
// "en", "EN" and "English" give "english"; "de_DE" and "de-de" give "german_DE".
std::string localisationKey(std::string_view nameOrCode);

// The value of an environment variable (secure_getenv); empty when unset.
std::string_view environmentValue(const char* name);

// The ICU locale id of a POSIX locale value: "de_DE.UTF-8@euro" gives
// "de_DE" (charset and modifier dropped), "fr" gives "fr". Empty for "C",
// "POSIX", an empty value and anything that is not a locale name.
std::string icuLocaleId(std::string_view value);

}  // namespace rg::locale
