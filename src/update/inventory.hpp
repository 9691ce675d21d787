#pragma once
// Installed packages of interest, the apt source in force, and the version history file
// update.cfg (one snapshot per line: ID|Time|Jetpack|name=version name=version ...).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "update/types.hpp"

namespace update {

inline constexpr const char* kSourceListFile = "/etc/apt/sources.list.d/kestal-l4t-apt-source.list";
inline constexpr const char* kUpdateCfgFile = "update.cfg";

// True when the line holds, as a whole word and ignoring case, one of the package words
// (nvidia, kestal, cuda, tensorrt, ...).
bool HasPackageWord(std::string_view line);
// The rows of a `dpkg -l` listing that are packages of interest, as name=version records:
// lines with a package word, without the excluded packages, not on hold.
std::vector<DebInfo> FilterDpkgList(std::string_view listing);
// The candidate lines of an `apt list` listing as "package/suites=candidate" lines (with a
// line feed each), packages of interest only, installed ones left out.
std::string FilterAptList(std::string_view listing);

// Installed packages of interest, in listing order (runs `dpkg -l`).
common::Result<std::vector<DebInfo>> getDebsInfo();

// The source line's "url=suite" text parsed into a source ("url" and suite from the first
// line of the source list file); none when there are fewer than two parts.
std::optional<KestalApt> ParseSourceFields(std::string_view fields, const std::string& domain);
// The apt source of the device, or none when the source list file is missing or unusable.
std::optional<KestalApt> getKestalSourceVersion();

// The package-list text form: "name=version " per package.
std::string DebsToText(const std::vector<DebInfo>& debs);
// Parses the text form back; every space-separated piece gives one entry (maybe empty).
std::vector<DebInfo> strToDebInfo(std::string text);

// Appends one history line with a single write (file created with mode 0644).
common::Status writeupdateCfgFile(const std::string& path, const VersionInfo& info);
// The history records of update.cfg content (lines of other than four fields skipped).
std::vector<VersionInfo> ParseHistory(std::string_view content);
// Number of lines in update.cfg (0 when unreadable, 1 for an empty file).
long long getVersionLength();

// Local time as "2021-09-14_10:23:45".
std::string NowText();

// Start-up: writes the first history line when update.cfg does not exist yet.
void InitUpdataConfig();

}  // namespace update
