// The device registry: handles for sysfs device folders.
#include "DevicePaths.h"

#include <RGSupport/DeviceServices.h>

namespace rg::devices {

// Hands out numbered, reference-counted handles for device folders and looks up the block device
// name at or below such a folder. A handle is the index of its slot in records_ plus one, so the
// first folder gets handle 1 and lives in slot 0. A slot is null exactly while its handle waits in
// freeHandles_, and mutex_ guards both lists. The last release deletes the record and frees the
// number for a later folder, so a handle must not be used after that.
struct DeviceRegistry::Record {
    PathContext context;
    std::string path;
    std::uint32_t count = 0;
};

namespace {

constexpr int kMaxSearchDepth = 8;

// A folder is a block device when the kernel lists its name among the block
// devices and it looks like one (a dev or size attribute, or a block/ parent).
bool isBlockDeviceFolder(const PathContext& context, const std::string& folder) {
    const std::string name(detail::baseName(folder));
    if (name.empty() || name == "/") return false;
    if (!context.exists("/sys/class/block/" + name) && !context.exists("/sys/block/" + name)) return false;
    const std::string_view parent = detail::baseName(std::string_view(folder).substr(0, folder.size() - name.size()));
    return parent == "block" || context.exists(folder + "/dev") || context.exists(folder + "/size");
}

// Depth-first search that tests a folder before its children, so the device nearest the start on a
// branch is found first. The start is depth 0; folders at depth 8 are still tested but no longer
// listed.
std::optional<std::string> searchBSDName(const PathContext& context, const std::string& folder, int depth) {
    if (isBlockDeviceFolder(context, folder)) return std::string(detail::baseName(folder));
    if (depth >= kMaxSearchDepth) return std::nullopt;
    for (const std::string& child : context.listDirectory(folder)) {
        const std::string path = folder == "/" ? "/" + child : folder + "/" + child;
        if (!detail::isRealFolder(context, path)) continue;  // links lead out of the subtree
        if (std::optional<std::string> found = searchBSDName(context, path, depth + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

DeviceRegistry& DeviceRegistry::shared() {
    static DeviceRegistry* registry = new DeviceRegistry();  // lives until the process ends
    return *registry;
}

RegistryEntry DeviceRegistry::entryForPath(std::string_view machinePath, const PathContext& context) {
    if (machinePath.empty() || !context.isDirectory(machinePath)) return kNoRegistryEntry;
    // The links are resolved before the lock is taken. Two calls for the same folder give two
    // separate handles, each starting with a count of 1.
    auto* record = new Record{context, detail::canonicalMachinePath(context, machinePath), 1};
    std::lock_guard lock(mutex_);
    if (!freeHandles_.empty()) {
        const RegistryEntry handle = freeHandles_.back();
        freeHandles_.pop_back();
        records_[handle - 1] = record;
        return handle;
    }
    records_.push_back(record);
    return static_cast<RegistryEntry>(records_.size());
}

void DeviceRegistry::retain(RegistryEntry entry) {
    std::lock_guard lock(mutex_);
    if (entry != kNoRegistryEntry && entry <= records_.size() && records_[entry - 1]) ++records_[entry - 1]->count;
}

void DeviceRegistry::release(RegistryEntry entry) {
    std::lock_guard lock(mutex_);
    if (entry == kNoRegistryEntry || entry > records_.size() || !records_[entry - 1]) return;
    if (--records_[entry - 1]->count == 0) {
        delete records_[entry - 1];
        records_[entry - 1] = nullptr;
        freeHandles_.push_back(entry);
    }
}

std::optional<std::string> DeviceRegistry::path(RegistryEntry entry) const {
    std::lock_guard lock(mutex_);
    if (entry == kNoRegistryEntry || entry > records_.size() || !records_[entry - 1]) return std::nullopt;
    return records_[entry - 1]->path;
}

std::size_t DeviceRegistry::liveEntries() const {
    std::lock_guard lock(mutex_);
    // Free slots stay in records_ as null pointers, so they have to be subtracted: 5 slots with 2
    // free handles make 3 live entries.
    return records_.size() - freeHandles_.size();
}

std::optional<std::string> DeviceRegistry::searchProperty(RegistryEntry entry, std::string_view property) const {
    if (property != kBSDNameProperty) return std::nullopt;
    // Context and path are copied out under the lock and searched after it is dropped. The walk
    // through sysfs then holds up no other caller, and a release() in the meantime may delete the
    // record.
    std::optional<PathContext> context;
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        if (entry == kNoRegistryEntry || entry > records_.size() || !records_[entry - 1]) return std::nullopt;
        context = records_[entry - 1]->context;
        folder = records_[entry - 1]->path;
    }
    return searchBSDName(*context, folder, 0);
}

}  // namespace rg::devices
