/*
 * Finds a newer update suite by listing an S3-compatible bucket with signed plain-HTTP GETs and
 * ranking the suite names in Debian version order. GetNewAptSourceVersion calls getUpdateAptSoure,
 * which reads the device's current source record, lists suites through getS3VersionList,
 * listObjects, ListKeys and SuitesFromKeys, and hands them to PickNewest, which ranks them with
 * CompareDebianVersions. A listing failure is only logged and becomes an empty list, which is
 * reported as no newer suite. updateNewAptSource and killApt act on the apt source file and on
 * running apt processes.
 */
#include "update/source.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <pugixml.hpp>

#include "api/envelope.hpp"
#include "common/atomic_file.hpp"
#include "common/exec.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "update/config.hpp"
#include "update/diag.hpp"
#include "update/inventory.hpp"

namespace update {

namespace {

// 8 << 20 = 8388608 bytes; Collect refuses the chunk that would pass this cap, so an oversized
// listing fails as a libcurl write error.
constexpr size_t kMaxListingBytes = 8 << 20;
// SHA-256 of an empty body: the payload hash of a GET.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// ps output is filtered by grep for the four phrases, grep -v drops the grep process itself, awk
// picks the PID column and xargs runs kill -9; the match is on the whole ps line, not only on the
// program name.
constexpr const char* kKillAptScript =
    "ps -aux  | grep \"apt-get update\\|apt-get install\\|apt list\\|/usr/lib/apt/methods/https\" "
    "| grep -v grep | awk '{print $2}' | xargs kill -9";

// This is libcurl's write callback: returning any count other than size * count ends the transfer.
// Example: a body at 8388000 bytes plus a 16384-byte chunk passes the cap, so 0 is returned.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxListingBytes) {
        return 0;  // aborts the transfer
    }
    body->append(data, n);
    return n;
}

// "Code: Message" of an S3 error document, or "" when the body is none.
std::string S3ErrorText(const std::string& body) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) {
        return "";
    }
    const pugi::xml_node error = doc.child("Error");
    if (!error) {
        return "";
    }
    return std::string(error.child_value("Code")) + ": " + error.child_value("Message");
}

// dpkg's character order: "~" before everything, then the end, then letters, then the rest.
int Order(int c) {
    // Digits and the string end both map to 0, so they tie. Letters keep their code (65 to 122),
    // and other bytes move above them with +256; for example '+' becomes 299 and sorts after 'z'.
    if (std::isdigit(c)) {
        return 0;
    }
    if (std::isalpha(c)) {
        return c;
    }
    if (c == '~') {
        return -1;
    }
    if (c != 0) {
        return c + 256;
    }
    return 0;
}

// Alternates a non-digit run, compared byte by byte through Order, with a digit run compared
// numerically after leading zeros are dropped; only the sign of the result matters. Example,
// "1.10" against "1.9": 1 against 9 sets firstDiff to -8, but "1.10" still has a digit when "1.9"
// has ended, so 1 is returned.
int VerRevCmp(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    auto at = [](std::string_view s, size_t k) {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
    };
    while (i < a.size() || j < b.size()) {
        int firstDiff = 0;
        // Indexes may pass the end, where at() gives 0. Example, "1.0~rc1" against "1.0": after
        // "1.0" the '~' meets the end, -1 against 0, so the tilde version is older.
        while ((i < a.size() && !std::isdigit(at(a, i))) ||
               (j < b.size() && !std::isdigit(at(b, j)))) {
            const int ac = Order(at(a, i));
            const int bc = Order(at(b, j));
            if (ac != bc) {
                return ac - bc;
            }
            ++i;
            ++j;
        }
        while (at(a, i) == '0') {
            ++i;
        }
        while (at(b, j) == '0') {
            ++j;
        }
        while (std::isdigit(at(a, i)) && std::isdigit(at(b, j))) {
            if (firstDiff == 0) {
                firstDiff = at(a, i) - at(b, j);
            }
            ++i;
            ++j;
        }
        if (std::isdigit(at(a, i))) {
            return 1;
        }
        if (std::isdigit(at(b, j))) {
            return -1;
        }
        if (firstDiff != 0) {
            return firstDiff;
        }
    }
    return 0;
}

struct DebVersion {
    unsigned long long epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

// The epoch is taken only when the text before the first ':' is 1 to 9 digits, so stoull cannot
// throw; otherwise the colon stays in upstream. The revision is what follows the last '-'. Example
// "2:1.4-3-1": epoch 2, upstream "1.4-3", revision "1".
DebVersion SplitVersion(std::string_view v) {
    DebVersion out;
    const size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view epoch = v.substr(0, colon);
        if (!epoch.empty() &&
            std::all_of(epoch.begin(), epoch.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            epoch.size() < 10) {
            out.epoch = std::stoull(std::string(epoch));
            v.remove_prefix(colon + 1);
        }
    }
    const size_t dash = v.rfind('-');
    if (dash != std::string_view::npos) {
        out.revision = v.substr(dash + 1);
        v = v.substr(0, dash);
    }
    out.upstream = v;
    return out;
}

}  // namespace

// Keeps letters, digits and "-_.~" and writes every other byte as upper-case %XX, so multi-byte
// UTF-8 becomes several escapes. Example: "p/dists" gives "p%2Fdists".
std::string SigV4Encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Returns the Key text of every Contents element in document order. Curl errors, a status other
// than 200 and XML that is not a listing all become failures.
common::Result<std::vector<std::string>> ListKeys(const S3Client& client, const std::string& bucket,
                                                  const std::string& prefix) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return common::Fail("curl_easy_init failed");
    }
    // The only query parameter, already in canonical form: libcurl signs the query as written.
    const std::string url =
        "http://" + client.endpoint + "/" + bucket + "?prefix=" + SigV4Encode(prefix);
    std::string body;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr,
                          (std::string("x-amz-content-sha256: ") + kEmptyPayloadHash).c_str()),
        curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(c, CURLOPT_USERNAME, client.accessKeyId.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, client.secretAccessKey.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        return common::Fail(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        const std::string detail = S3ErrorText(body);
        return common::Fail("http status " + std::to_string(status) +
                            (detail.empty() ? "" : ": " + detail));
    }
    pugi::xml_document doc;
    if (const auto parsed = doc.load_buffer(body.data(), body.size()); !parsed) {
        return common::Fail(std::string("listing: ") + parsed.description());
    }
    const pugi::xml_node result = doc.child("ListBucketResult");
    if (!result) {
        return common::Fail("listing: no ListBucketResult");
    }
    std::vector<std::string> keys;
    for (const pugi::xml_node contents : result.children("Contents")) {
        keys.emplace_back(contents.child_value("Key"));
    }
    return keys;
}

// Only the "Release.gpg" suffix is tested, and each match adds one entry, so order and duplicates
// follow the listing.
std::vector<std::string> SuitesFromKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> suites;
    for (const std::string& key : keys) {
        if (key.ends_with("Release.gpg")) {
            suites.push_back(common::Between(key, "dists/", "/Release.gpg"));
        }
    }
    return suites;
}

common::Result<std::vector<std::string>> listObjects(const S3Client& client,
                                                     const std::string& bucket,
                                                     const std::string& prefix) {
    auto keys = ListKeys(client, bucket, prefix);
    if (!keys) {
        return common::Fail(keys.error());
    }
    return SuitesFromKeys(*keys);
}

std::vector<std::string> getS3VersionList(const std::string& product) {
    const Config& config = GetConfig();
    const S3Client client{config.otaEndpoint, config.otaAccessKeyId, config.otaSecretAccessKey};
    auto suites = listObjects(client, kOtaBucket, product + "/dists");
    if (!suites) {
        Println("LIST_OBJECTS " + suites.error());
        return {};
    }
    return std::move(*suites);
}

// Epoch comes first, then upstream, then revision. Example: "1:0.9" beats "2.0" on epoch, and
// "1.2" equals "1.2-0", because an empty revision compares equal to "0".
int CompareDebianVersions(std::string_view a, std::string_view b) {
    const DebVersion x = SplitVersion(a);
    const DebVersion y = SplitVersion(b);
    if (x.epoch != y.epoch) {
        return x.epoch < y.epoch ? -1 : 1;
    }
    if (const int r = VerRevCmp(x.upstream, y.upstream); r != 0) {
        return r;
    }
    return VerRevCmp(x.revision, y.revision);
}

// Only a strictly greater suite replaces the best so far, so a name equal in order to the current
// one is never reported; newer is then decided by comparing strings. Example: current "1.2" with
// suites "1.9" and "1.10" gives newest "1.10".
NewestSuite PickNewest(const std::string& current, const std::vector<std::string>& suites) {
    std::string newest = current;
    for (const std::string& suite : suites) {
        if (CompareDebianVersions(suite, newest) > 0) {
            newest = suite;
        }
    }
    if (newest == current) {
        return {false, current, ""};
    }
    return {true, current, newest};
}

// Without a source record, the default result (newer false) comes back and no listing is made.
NewestSuite getUpdateAptSoure() {
    const auto source = getKestalSourceVersion();
    if (!source) {
        return {};
    }
    return PickNewest(source->Version, getS3VersionList(source->Product));
}

// An empty from returns the text unchanged, since it would match everywhere. Matches do not
// overlap: "aaa" with "aa" replaced by "b" gives "ba".
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    size_t pos = 0;
    for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool SourceSwitchAllowed(std::string_view oldText, std::string_view newText) {
    return !oldText.empty() && !newText.empty() &&
           newText.find_first_of(" \t\r\n") == std::string_view::npos;
}

void updateNewAptSource(const std::string& oldText, const std::string& newText) {
    if (!SourceSwitchAllowed(oldText, newText)) {
        return;
    }
    Println("update apt source: " + oldText + " -> " + newText);
    const std::string path = common::DevicePath(kSourceListFile);
    // The lock is held across the read and the write, so callers using the same path lock cannot
    // interleave their rewrites.
    std::lock_guard lock(common::PathLock(path));
    auto content = common::ReadWholeFile(path);
    if (!content) {
        Println(content.error());
        return;
    }
    // Every literal occurrence is replaced, also inside longer text: oldText "1.2" turns "1.2.3"
    // into newText followed by ".3".
    if (auto written = common::WriteFileAtomic(path, ReplaceAll(*content, oldText, newText));
        !written) {
        Println(written.error());
    }
}

void killApt() {
    (void)common::Run(common::DevicePath("/bin/bash"), {"-c", kKillAptScript});
}

// Status 1 carries the newest suite as a JSON string; otherwise the answer is status 0 with an
// empty string, listing failures included.
void GetNewAptSourceVersion(http::Context& ctx) {
    const NewestSuite result = getUpdateAptSoure();
    if (result.newer) {
        api::SendEnvelope(ctx, 1, "有新版本", nlohmann::ordered_json(result.newest));
        return;
    }
    api::SendEnvelope(ctx, 0, "没有新版本", nlohmann::ordered_json(""));
}

}  // namespace update
