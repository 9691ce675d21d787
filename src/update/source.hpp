#pragma once
// Update source discovery: the suites published in the update bucket, the newest one, the
// switch of the apt source file to another suite, and the end of every running apt process.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/context.hpp"

namespace update {

inline constexpr const char* kOtaBucket = "kestal-device-ota";

// An S3-compatible storage reached over plain HTTP, path-style, region us-east-1.
struct S3Client {
    std::string endpoint;  // host[:port]
    std::string accessKeyId;
    std::string secretAccessKey;
};

// Percent-encoding of a query value as SigV4 canonical requests want it.
std::string SigV4Encode(std::string_view value);
// Keys of the first result page of a bucket listing by prefix.
common::Result<std::vector<std::string>> ListKeys(const S3Client& client, const std::string& bucket,
                                                  const std::string& prefix);
// Suite names of the "<product>/dists/<suite>/Release.gpg" keys, in key order.
std::vector<std::string> SuitesFromKeys(const std::vector<std::string>& keys);
common::Result<std::vector<std::string>> listObjects(const S3Client& client,
                                                     const std::string& bucket,
                                                     const std::string& prefix);
// Published suites for the product path (empty, with a "LIST_OBJECTS" line, on failure).
std::vector<std::string> getS3VersionList(const std::string& product);

// Debian version order (as dpkg compares): <0, 0, >0.
int CompareDebianVersions(std::string_view a, std::string_view b);

struct NewestSuite {
    bool newer = false;
    std::string current;
    std::string newest;
};
// The newest of the suites against the current one (the earlier wins a tie).
NewestSuite PickNewest(const std::string& current, const std::vector<std::string>& suites);
NewestSuite getUpdateAptSoure();

// Every literal occurrence of from replaced by to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// True when the switch would run (old not empty, new not empty and without white space).
bool SourceSwitchAllowed(std::string_view oldText, std::string_view newText);
// Rewrites the apt source file with oldText replaced by newText (failures swallowed).
void updateNewAptSource(const std::string& oldText, const std::string& newText);

// Sends SIGKILL to every apt update, install, list and https-method process of the machine.
void killApt();

// GET /api/upgrade/newversion
void GetNewAptSourceVersion(http::Context& ctx);

}  // namespace update
