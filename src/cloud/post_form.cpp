// The form request to the cloud, with libcurl.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "cloud/cloud.hpp"

namespace cloud {

namespace {

// 1 << 20 is 1048576 bytes; a larger answer fails the whole request.
constexpr size_t kMaxAnswer = 1 << 20;  // the cloud answers a small JSON object

// libcurl write callback that appends each chunk to the string passed as WRITEDATA. Returning
// anything other than n makes curl_easy_perform fail with a write error. For example, with 1048000
// bytes held and a 1000-byte chunk arriving, 1049000 exceeds 1048576, so 0 is returned.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxAnswer) {
        return 0;  // ends the transfer with a write error
    }
    body->append(data, n);
    return n;
}

// An unset variable and an empty one are treated alike, so an empty CURL_CA_BUNDLE falls through
// to SSL_CERT_FILE.
const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// These deleters let each unique_ptr free its libcurl object on every return path.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

common::Result<HTTPResponse> PostWithFormData(const std::string& method, const std::string& url,
                                              const std::map<std::string, std::string>& fields,
                                              std::chrono::seconds timeout) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        return common::Fail("curl: cannot start a transfer");
    }
    CURL* c = curl.get();
    // curl_mime picks a random boundary and sets the content type with it.
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
    // The std::map gives the parts in key order. The value is passed with an explicit length, so
    // it need not end at a NUL.
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    // No "Expect: 100-continue" round trip.
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));

    std::string body;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // Only the method word changes; the body stays the multipart form.
    if (method != "POST") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Any URL scheme other than http or https fails the transfer.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Timeouts then use no signals, as a multithreaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole transfer in seconds; 0 means no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store: the system's roots, unless the environment names another bundle the
    // way the curl tool reads it.
    if (const char* bundle = Env("CURL_CA_BUNDLE")) {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
    } else if (const char* file = Env("SSL_CERT_FILE")) {
        curl_easy_setopt(c, CURLOPT_CAINFO, file);
    }
    // CAPATH is set independently of CAINFO, so both can apply together.
    if (const char* dir = Env("SSL_CERT_DIR")) {
        curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

    // Only transport failures fail here. HTTP error statuses still count as CURLE_OK, because
    // FAILONERROR is not set.
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The detailed error buffer is preferred; it stays empty for some failures, and then the
        // generic code text is used.
        std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
        return common::Fail("Post \"" + url + "\": " + text);
    }
    // The decode result is ignored, so keys it does not find keep code 0 and an empty message.
    HTTPResponse answer;
    (void)api::DecodeLenient(body, answer);
    return answer;
}

}  // namespace cloud
