// qvsite backup and restore: one consistent copy of a whole site (qv/site_backup.h
// makes it), and putting it back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qvsite {

// Writes a backup of the site in `dir` into `dest` (a new or empty folder).
void BackupSiteTo(const std::filesystem::path& dir, const std::filesystem::path& dest,
                  const std::function<void(const std::string&)>& progress = {});

// Puts the backup in `backup` back into the site in `dir`: its databases, the
// members of its own directory server (stopped and started again around it) and
// its registry file. Checks first, changing nothing when one check fails: the
// manifest and every file's checksum, that the backup is of this site, that no
// run holds the site's run lock. Every copy is laid beside its target before
// the first target is replaced, so a full disk or an unreadable dump also
// changes nothing. Holds the run lock until it is done.
void RestoreSiteFrom(const std::filesystem::path& dir, const std::filesystem::path& backup,
                     const std::function<void(const std::string&)>& progress = {});

}  // namespace qvsite
