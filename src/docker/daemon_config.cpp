/*
 * Edits and reads the Docker daemon JSON file. AddInsecureRegistry holds the per-path lock from
 * common::PathLock across read, parse, merge, serialize, atomic write and restart, so concurrent
 * adds to one path run one after another. The new text comes from SerializeDaemonConfig, and its
 * bytes are compared with the old content to decide whether anything is written.
 * InsecureRegistries takes no lock and parses into ordered_json, keeping the file's own key order.
 */
#include "docker/daemon_config.hpp"

#include <cmath>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/exec.hpp"
#include "common/kvfile.hpp"

namespace docker {

namespace {

constexpr const char* kRegistriesKey = "insecure-registries";

// Whole numbers read as floating point go out without a fraction (3.0 -> 3), as other
// writers of this file do.
void WholeNumbers(nlohmann::json& j) {
    // 3.0 becomes 3, while 2.5, NaN, infinities and values at or beyond the bound in magnitude
    // stay floating point.
    if (j.is_number_float()) {
        const double d = j.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
            j = static_cast<int64_t>(d);
        }
    } else if (j.is_structured()) {
        // Recurses into array elements and object values alike; strings, booleans and integers are
        // left untouched.
        for (auto& e : j) {
            WholeNumbers(e);
        }
    }
}

common::Result<nlohmann::json> ParseObject(const std::string& text) {
    if (text.empty()) {
        // A missing or empty file reads as {}, so the first add creates an object holding only the
        // list.
        return nlohmann::json::object();
    }
    // With exceptions disabled, a parse error yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        return common::Fail("daemon.json: invalid JSON");
    }
    if (!j.is_object()) {
        return common::Fail("daemon.json: the content is not a JSON object");
    }
    return j;
}

}  // namespace

common::Result<std::string> SerializeDaemonConfig(const nlohmann::json& config) {
    nlohmann::json copy = config;
    WholeNumbers(copy);
    std::string text;
    try {
        // error_handler_t::replace substitutes invalid UTF-8 in strings instead of throwing; any
        // other json exception still becomes a failed Result.
        text = copy.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return common::Fail(e.what());
    }
    // These three characters only occur inside texts.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

common::Result<bool> AddInsecureRegistry(const std::string& path, const std::string& registry) {
    std::lock_guard lock(common::PathLock(path));
    std::string old;
    const bool exists = common::FileExist(path);
    if (exists) {
        auto content = common::ReadWholeFile(path);
        if (!content.ok()) {
            return common::Fail(content.error());
        }
        old = std::move(*content);
    }
    auto config = ParseObject(old);
    if (!config.ok()) {
        return common::Fail(config.error());
    }
    nlohmann::json list = nlohmann::json::array();
    // A key holding something other than an array is replaced by a fresh array with just this
    // registry.
    if (auto it = config->find(kRegistriesKey); it != config->end() && it->is_array()) {
        list = *it;
    }
    bool listed = false;
    for (const auto& e : list) {
        // Only string elements are compared, exactly and case-sensitively; other elements and
        // existing duplicates stay in the list untouched.
        listed = listed || (e.is_string() && e.get_ref<const std::string&>() == registry);
    }
    if (!listed) {
        list.push_back(registry);
    }
    (*config)[kRegistriesKey] = std::move(list);
    auto text = SerializeDaemonConfig(*config);
    if (!text.ok()) {
        return common::Fail(text.error());
    }
    // Compared as bytes, so a file in another layout (other indentation, key order or escapes) is
    // rewritten and Docker restarted even when the registry was already listed.
    if (exists && *text == old) {
        return false;  // the daemon already runs with this content
    }
    if (common::Status s = common::WriteFileAtomic(path, *text); !s.ok()) {
        return common::Fail(s.error());
    }
    (void)common::Exec("systemctl", {"restart", "docker"});
    return true;
}

common::Result<nlohmann::ordered_json> InsecureRegistries(const std::string& path) {
    auto content = common::ReadWholeFile(path);
    if (!content.ok()) {
        return common::Fail(content.error());
    }
    nlohmann::ordered_json j = content->empty()
                                   ? nlohmann::ordered_json::object()
                                   : nlohmann::ordered_json::parse(*content, nullptr, false);
    if (j.is_discarded()) {
        return common::Fail("daemon.json: invalid JSON");
    }
    if (!j.is_object()) {
        return common::Fail("daemon.json: the content is not a JSON object");
    }
    auto it = j.find(kRegistriesKey);
    // The stored value is returned whatever its type; it is not required to be an array.
    return it != j.end() ? *it : nlohmann::ordered_json();
}

}  // namespace docker
