/*
 * Turns `dpkg -l` and `apt list` output into the package records the update handlers use, reads
 * the apt source from the source list file's first line, and reads and appends the update.cfg
 * history. Both listings go through the same line splitter and a whole-word, case-insensitive
 * match against a fixed word list. Selected fields are then joined as name=version: the second and
 * third for dpkg, the first and second for apt. History lines are ID|Time|Jetpack|debs, where debs
 * is the space-separated name=version text that DebsToText writes and strToDebInfo reads.
 */
#include "update/inventory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "common/exec.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "update/config.hpp"
#include "update/diag.hpp"

namespace update {

namespace {

// EqualFoldAt folds only the line, so these entries must stay lower case to match.
constexpr std::array<std::string_view, 14> kPackageWords = {
    "nvidia",
    "kestal",
    "vpi",
    "tensorrt",
    "python3-libnvinfer",
    "python-libnvinfer",
    "libvisionworks",
    "libnvparsers",
    "libnvinfer",
    "libnvidia-container",
    "libcudnn",
    "graphsurgeon-tf",
    "cuda",
    "opencv",
};

// Packages never listed as installed packages of interest (plain, case-sensitive text).
constexpr std::array<std::string_view, 6> kDpkgExcluded = {
    "nvidia-l4t-kernel",     "nvidia-l4t-bootloader", "nvidia-l4t-jetson-io",
    "nvidia-l4t-oem-config", "hashcat-nvidia ",       "nvidia-docker2",
};

// Candidates never offered: the same packages, and those apt marks as installed.
constexpr std::array<std::string_view, 7> kAptExcluded = {
    "nvidia-l4t-kernel", "nvidia-l4t-bootloader", "nvidia-l4t-jetson-io",
    "hashcat-nvidia",    "nvidia-l4t-oem-config", "[installed",
    "[已安装",
};

// Only ASCII letters, digits and underscore count; '-', '.', ':' and bytes above 127 act as
// boundaries.
bool IsWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The caller guarantees that at + word.size() <= line.size().
bool EqualFoldAt(std::string_view line, size_t at, std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
        if (Lower(line[at + i]) != word[i]) {
            return false;
        }
    }
    return true;
}

// A plain substring test: any listed text anywhere in the line counts.
bool ContainsAny(std::string_view line, const auto& texts) {
    for (std::string_view t : texts) {
        if (line.find(t) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Whitespace-separated fields (blanks), as awk splits a record.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        // Blanks at the end of the line leave an empty run, and empty runs are not added.
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// A missing field counts as empty, so the result always holds the '=' added here. Example: "ii
// pkg  1.2-3  arm64" with fields 1 and 2 gives "pkg=1.2-3".
std::string JoinFields(std::string_view line, size_t first, size_t second) {
    const auto f = Fields(line);
    std::string out(f.size() > first ? f[first] : std::string_view());
    out += '=';
    out += f.size() > second ? f[second] : std::string_view();
    return out;
}

// Lines of a program's output, as grep sees them (a last piece without line feed counts).
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    // Empty text gives no lines; a text ending in a line feed gives no empty last line.
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        out.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) {
            break;
        }
        text.remove_prefix(lf + 1);
    }
    return out;
}

}  // namespace

bool HasPackageWord(std::string_view line) {
    for (std::string_view word : kPackageWords) {
        // Every position is tried, so a hit that fails the boundary test inside a longer word does
        // not stop a later whole-word hit on the same line.
        for (size_t at = 0; at + word.size() <= line.size(); ++at) {
            if (!EqualFoldAt(line, at, word)) {
                continue;
            }
            const bool leftOk = at == 0 || !IsWordByte(line[at - 1]);
            const size_t end = at + word.size();
            const bool rightOk = end == line.size() || !IsWordByte(line[end]);
            if (leftOk && rightOk) {
                return true;
            }
        }
    }
    return false;
}

std::vector<DebInfo> FilterDpkgList(std::string_view listing) {
    std::vector<DebInfo> debs;
    for (std::string_view line : Lines(listing)) {
        // In dpkg -l rows the first column holds the selection state, and a leading 'h' marks a
        // held package, so held rows are dropped.
        if (!HasPackageWord(line) || ContainsAny(line, kDpkgExcluded) || line.starts_with('h')) {
            continue;
        }
        // A version that itself contains '=' gives more than two parts and the row is skipped.
        const auto parts = common::Split(JoinFields(line, 1, 2), "=");
        if (parts.size() != 2) {
            continue;
        }
        debs.push_back(DebInfo{std::string(common::TrimSpace(parts[0])),
                               std::string(common::TrimSpace(parts[1])),
                               {}});
    }
    return debs;
}

std::string FilterAptList(std::string_view listing) {
    std::string out;
    for (std::string_view line : Lines(listing)) {
        // Lines with an installed marker, in either language, are dropped, as are lines naming the
        // excluded packages.
        if (!HasPackageWord(line) || ContainsAny(line, kAptExcluded)) {
            continue;
        }
        out += JoinFields(line, 0, 1);
        out += '\n';
    }
    return out;
}

common::Result<std::vector<DebInfo>> getDebsInfo() {
    // The listing's own exit status is not used; only a dpkg that cannot run fails.
    common::RunOutcome listed = common::Run("dpkg", {"-l"});
    // The status is also not ok for a non-zero exit; only a negative exit status with no signal,
    // meaning dpkg never started, is a failure.
    if (!listed.status && listed.exitStatus < 0 && listed.signal == 0) {
        return common::Fail(listed.status.error());
    }
    return FilterDpkgList(listed.out);
}

std::optional<KestalApt> ParseSourceFields(std::string_view fieldsText, const std::string& domain) {
    std::string text;
    for (char c : fieldsText) {
        if (c != '\n') {
            text += c;
        }
    }
    const auto parts = common::Split(text, "=");
    if (parts.size() < 2) {
        return std::nullopt;
    }
    KestalApt apt;
    apt.URL = parts[0];
    apt.Version = parts[1];
    apt.Product = common::Between(text, domain + "/", "/=" + apt.Version);
    return apt;
}

std::optional<KestalApt> getKestalSourceVersion() {
    const std::string path = common::DevicePath(kSourceListFile);
    if (!common::FileExist(path)) {
        return std::nullopt;
    }
    auto content = common::ReadWholeFile(path);
    if (!content) {
        Println(content.error());
        return std::nullopt;
    }
    if (content->empty()) {
        return std::nullopt;  // no first line
    }
    // Only the first line counts; in a "deb URL suite ..." line, fields 1 and 2 are joined as
    // url=suite.
    const std::string_view first = std::string_view(*content).substr(0, content->find('\n'));
    return ParseSourceFields(JoinFields(first, 1, 2) + "\n", GetConfig().repositoryDomain);
}

std::string DebsToText(const std::vector<DebInfo>& debs) {
    std::string text;
    for (const DebInfo& deb : debs) {
        // Every entry ends with a space, so the text keeps a trailing blank, which strToDebInfo
        // trims.
        text += deb.Name + "=" + deb.Version + " ";
    }
    return text;
}

std::vector<DebInfo> strToDebInfo(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::vector<DebInfo> debs;
    for (const std::string& piece : common::Split(common::TrimSpace(text), " ")) {
        const auto parts = common::Split(piece, "=");
        DebInfo deb;
        // A piece without exactly two parts still adds an empty DebInfo. Example: "a=1 b" gives
        // {a, 1} and an empty entry.
        if (parts.size() == 2) {
            deb.Name = parts[0];
            deb.Version = parts[1];
        }
        debs.push_back(std::move(deb));
    }
    return debs;
}

common::Status writeupdateCfgFile(const std::string& path, const VersionInfo& info) {
    // O_APPEND with a single write keeps each history line whole at the end of the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return common::Fail("open " + path + ": " + common::ErrnoText(errno));
    }
    // Each package is written with its Version, not its NewVersion.
    std::string line = std::to_string(info.ID) + "|" + info.Time + "|" + info.Jetpack + "|";
    for (const DebInfo& deb : info.AptDebs) {
        line += deb.Name + "=" + deb.Version + " ";
    }
    line += '\n';
    const ssize_t written = ::write(fd, line.data(), line.size());
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        const std::string text =
            "write " + path + ": " +
            (written < 0 ? common::ErrnoText(err) : std::string("short write"));
        Println(text);
        return common::Fail(text);
    }
    return {};
}

std::vector<VersionInfo> ParseHistory(std::string_view content) {
    std::vector<VersionInfo> records;
    for (const std::string& line : common::Split(common::TrimSpace(content), "\n")) {
        const auto parts = common::Split(line, "|");
        if (parts.size() != 4) {
            continue;
        }
        VersionInfo info;
        long long id = 0;
        // A non-numeric ID becomes 0 instead of dropping the record.
        info.ID = common::ParseInt64(common::TrimSpace(parts[0]), id) ? id : 0;
        info.Time = std::string(common::TrimSpace(parts[1]));
        info.Jetpack = std::string(common::TrimSpace(parts[2]));
        info.AptDebs = strToDebInfo(std::string(common::TrimSpace(parts[3])));
        records.push_back(std::move(info));
    }
    return records;
}

long long getVersionLength() {
    auto content = common::ReadWholeFile(kUpdateCfgFile);
    if (!content) {
        return 0;
    }
    // Example: three history lines give 3, so UpdateAPI gives the next record ID 4.
    return static_cast<long long>(common::Split(common::TrimSpace(*content), "\n").size());
}

std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // 32 bytes hold the 19-character timestamp and its terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S", &local);
    return text;
}

void InitUpdataConfig() {
    auto debs = getDebsInfo();
    if (!debs) {
        Println("err: 获取deb信息失败");
        return;
    }
    // The round trip through text gives the same name/version pairs as the dpkg records.
    const std::string text = DebsToText(*debs);
    const auto source = getKestalSourceVersion();
    VersionInfo info;
    info.ID = 1;
    info.Jetpack = source ? source->Version : std::string();
    info.AptDebs = strToDebInfo(text);
    info.Time = NowText();
    // An existing history file is never touched, so this first line is written only once per
    // working directory.
    if (common::FileExist(kUpdateCfgFile)) {
        return;
    }
    if (!writeupdateCfgFile(kUpdateCfgFile, info)) {
        Println("err: 初始化update.cfg失败");
    }
}

}  // namespace update
