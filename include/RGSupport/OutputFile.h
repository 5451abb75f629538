// OutputFile: writes the file that the user named, and nothing else. A
// regular file, or a name that does not exist yet, is written through a
// temporary file in its folder and put in place only when complete, so a
// reader sees the old content or the whole new one; a file it replaces keeps
// its mode and owner. A character device, a FIFO or "-" (standard output) is
// written straight. A symbolic link as the last part of the name is followed
// only when it and the folder it leads to belong to the running user (or to
// root); anything else is refused with a one-line reason.
#pragma once

#include <RGSupport/Export.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rg {

// Why an output file cannot be written: one line without the file's name,
// and the errno value when the system gave one.
struct OutputFileError {
    std::string message;
    int code = 0;
};

class RG_EXPORT OutputFile {
public:
    struct Options {
        // False: the temporary file is a named one even where the file system
        // offers unnamed ones (as on one that refuses them).
        bool unnamedTemporary = true;
        // How long a FIFO without a reader is given to get one.
        std::chrono::milliseconds readerWait{10000};
    };

    // Opens name for writing. Null, with error set, when it cannot be written.
    static std::unique_ptr<OutputFile> open(const std::string& name, OutputFileError& error);
    static std::unique_ptr<OutputFile> open(const std::string& name, OutputFileError& error, Options options);

    // Without a commit, a file written through a temporary one is left as
    // it was and the temporary file is removed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The descriptor to write to; valid until commit or destruction.
    int fd() const noexcept { return fd_; }
    // True for a device, a FIFO or standard output: no temporary file.
    bool writesStraight() const noexcept { return straight_; }

    // Writes all of bytes; false with error set when the system refuses.
    bool write(std::string_view bytes, OutputFileError& error);
    // Flushes the data and puts the file in place (a straight write is only
    // closed). False, with error set, when that fails: a replaced file then
    // keeps its old content.
    bool commit(OutputFileError& error);

private:
    OutputFile() = default;
    friend struct OutputFileOpener;

    int fd_ = -1;
    int folder_ = -1;          // the target's folder, for the *at calls
    std::string leaf_;         // the target's name in that folder
    std::string temporary_;    // a named temporary file's name in that folder
    int slot_ = -1;            // its entry in the table the signal handler cleans
    bool straight_ = false;
    bool replacing_ = false;   // an existing regular file: replaced, never linked beside
    bool closeFd_ = true;      // false for standard output
    bool folderSyncable_ = false;
    bool done_ = false;
};

// The whole of bytes to name, through an OutputFile. nullopt on success.
RG_EXPORT std::optional<OutputFileError> writeOutputFile(const std::string& name, std::string_view bytes);

}  // namespace rg
