// Helpers for the package, reporter and discovery tests: the fixture
// packages that tests/fixtures builds, a temporary folder, environment
// changes that are undone, and a log catcher.
#pragma once

#include <RGSupport/Log.h>
#include <RGSupport/PluginBundle.h>
#include <RGSupport/TrustedPath.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rgtest {

inline std::string fixtureFolder(const std::string& name) { return std::string(RG_TEST_REPORTERS_DIR) + "/" + name; }

inline std::string fixturePackagePath(const std::string& name, const std::string& folder = "system") {
    return fixtureFolder(folder) + "/" + name + ".rgreporter";
}

inline std::shared_ptr<rg::PluginBundle> fixturePackage(const std::string& name, const std::string& folder = "system") {
    return rg::PluginBundle::open(fixturePackagePath(name, folder));
}

// A fresh folder under TMPDIR (or under base), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        make(base && *base ? base : "/tmp");
    }
    explicit TempDir(const std::string& base) {
        std::error_code ignored;
        std::filesystem::create_directories(base, ignored);
        make(base);
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    void make(const std::string& base) {
        std::string pattern = base + "/rg-bundle-XXXXXX";
        if (char* made = mkdtemp(pattern.data())) path_ = made;
    }

    std::string path_;
};

// A place for folders that root may trust: inside the build tree, whose
// parents only their owners can change (TMPDIR is usually /tmp, where anyone
// can add entries). Tests skip when the build tree is not such a place.
inline std::string trustedScratchBase() { return std::string(RG_BUILD_DIR) + "/scratch"; }

// Why root's checks cannot pass for folders under trustedScratchBase(), or nothing.
inline std::optional<std::string> untrustedScratch() {
    std::error_code ignored;
    std::filesystem::create_directories(trustedScratchBase(), ignored);
    rg::TrustedOwners owners = rg::TrustedOwners::ofThisProcess();
    if (!owners.contains(geteuid())) owners.uids.push_back(geteuid());
    rg::TrustedOpen base = rg::openTrusted(trustedScratchBase(), rg::TrustedKind::Folder, owners);
    if (base) return std::nullopt;
    return base.error;
}

// Sets (or, with nullopt, unsets) environment variables and restores them.
class ScopedEnv {
public:
    ScopedEnv() = default;
    explicit ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects the log lines written while it exists.
class LogCatcher {
public:
    LogCatcher() {
        previous_ = rg::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCatcher() { rg::setLogSink(previous_); }
    LogCatcher(const LogCatcher&) = delete;
    LogCatcher& operator=(const LogCatcher&) = delete;
    std::vector<std::string> lines;

private:
    rg::LogSink previous_;
};

}  // namespace rgtest
