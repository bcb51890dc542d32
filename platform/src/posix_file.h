// Plain POSIX file helpers of the platform: the POSIX environment is built on
// them, and the few readers of files outside any site (/proc, a directory
// server's own files) use them. Everything that belongs to a site goes through
// its Env instead.
#pragma once

#include <string>

namespace qv::detail {

// Reads a whole file. Returns 0, or the errno of the failure (ENOENT for a
// missing file).
int ReadWholeFile(const std::string& path, std::string& out);
// Writes all of `data` to `fd`. Returns 0 or the errno of the failure.
int WriteAll(int fd, const std::string& data);
// Makes a new or renamed entry of `folder` durable (best effort).
void SyncFolder(const std::string& folder);

}  // namespace qv::detail
