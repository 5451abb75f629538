// Descriptors for talking to child processes: never one of the standard
// three, which a process that closed them would otherwise reuse (what it then
// prints would go down the pipe, and a dup2 onto 0-2 in a child would meet
// itself and keep close-on-exec), and close-on-exec.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rg::process_detail {

// fd moved above the standard descriptors (close-on-exec), or -1 with errno
// set; fd itself is closed when it had to move.
int aboveStandard(int fd);

// A close-on-exec pipe, both ends above the standard descriptors; nullopt,
// or one line saying why not.
std::optional<std::string> makePipe(int& readEnd, int& writeEnd);

// Arguments joined by single spaces, as log lines show a command.
std::string joinArguments(const std::vector<std::string>& arguments);

}  // namespace rg::process_detail
