// Who owns a file and who this process is, in the words an operator needs when a file made by
// one user (often root running a tool by hand) cannot be written by another (the service).
#pragma once

#include <sys/types.h>

#include <string>

namespace base {

// "name" of a user or group id, or the number when the system does not know it.
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

// What stops this process (its effective user) from writing path, and the command that fixes
// it: "/var/lib/vembra/traces.db is owned by root:root with mode 0644 and this process runs as
// vembra:vembra; give it to the collector: chown vembra:vembra /var/lib/vembra/traces.db". The
// first of path and the others given that this process cannot write is named; a missing file
// is looked at through its directory. Empty when all of them are writable (the cause lies
// elsewhere: a read-only file system, say).
std::string WriteAccessHint(const std::string& path, const std::string& also1 = "",
                            const std::string& also2 = "");

}  // namespace base
