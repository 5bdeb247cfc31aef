// The status line of a process, /proc/<pid>/stat (proc(5)).
#pragma once

#include <string>
#include <vector>

namespace rc::posix {

// The fields of the stat file at path (/proc/self/stat, /proc/<pid>/stat) after "pid (comm)", so
// that fields[0] is field 3 of proc(5), the state. The command name may hold blanks and
// parentheses, so the fields start after its last ")". Empty when the file cannot be read (the
// process is gone) or holds no command name.
std::vector<std::string> ProcStatFields(const std::string& path);

}  // namespace rc::posix
