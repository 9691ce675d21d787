// libcurl, loaded when the first transfer starts rather than with the service. Most of the
// time the service makes no outgoing HTTP request at all (they serve the cloud binding and
// the update check), and libcurl brings a TLS stack, Kerberos and LDAP with it: about 4 MiB
// of resident memory for a process that is otherwise much smaller.
//
// The functions below are the libcurl calls that the service makes, with libcurl's own
// names and signatures; each forwards to the loaded library. When libcurl cannot be loaded,
// they fail the way libcurl reports a failure (no handle, CURLE_FAILED_INIT), and the
// reason goes to standard error once. Library() also makes libcurl's global set-up, once.
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/late_library.hpp"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
    CURLcode (*globalInit)(long);  // called once, by Library()
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    const char* (*easyStrerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
    curl_mime* (*mimeInit)(CURL*);
    void (*mimeFree)(curl_mime*);
    curl_mimepart* (*mimeAddpart)(curl_mime*);
    CURLcode (*mimeName)(curl_mimepart*, const char*);
    CURLcode (*mimeData)(curl_mimepart*, const char*, size_t);
};

// The loaded library's functions, or nullptr when it cannot be loaded (never unloaded).
const Api* Library() {
    static std::once_flag once;
    static Api api{};
    static bool loaded = false;
    std::call_once(once, [] {
        void* library = common::OpenLateLibrary(kLibrary, "curl");
        if (library == nullptr) {
            return;
        }
        loaded = common::BindFunction(library, "curl_global_init", api.globalInit) &&
                 common::BindFunction(library, "curl_easy_init", api.easyInit) &&
                 common::BindFunction(library, "curl_easy_cleanup", api.easyCleanup) &&
                 common::BindFunction(library, "curl_easy_setopt", api.easySetopt) &&
                 common::BindFunction(library, "curl_easy_perform", api.easyPerform) &&
                 common::BindFunction(library, "curl_easy_getinfo", api.easyGetinfo) &&
                 common::BindFunction(library, "curl_easy_strerror", api.easyStrerror) &&
                 common::BindFunction(library, "curl_slist_append", api.slistAppend) &&
                 common::BindFunction(library, "curl_slist_free_all", api.slistFreeAll) &&
                 common::BindFunction(library, "curl_mime_init", api.mimeInit) &&
                 common::BindFunction(library, "curl_mime_free", api.mimeFree) &&
                 common::BindFunction(library, "curl_mime_addpart", api.mimeAddpart) &&
                 common::BindFunction(library, "curl_mime_name", api.mimeName) &&
                 common::BindFunction(library, "curl_mime_data", api.mimeData);
        if (!loaded) {
            std::fprintf(stderr, "curl: %s lacks a function the service calls\n", kLibrary);
            return;
        }
        // Once, before any transfer, and never concurrently with another call of it.
        if (CURLcode rc = api.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            std::fprintf(stderr, "curl: global init: %s\n", api.easyStrerror(rc));
            loaded = false;
        }
    });
    return loaded ? &api : nullptr;
}

}  // namespace

// libcurl's header fixes these signatures, with an enum before the "...": clang warns that
// va_start after a parameter of a promoted type is undefined in C++. libcurl itself is C,
// where the enum is its underlying int, and the ABIs the service is built for (x86-64,
// AArch64) pass it as that int, so va_start finds the arguments after it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURL* curl_easy_init() {
    const Api* api = Library();
    return api != nullptr ? api->easyInit() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (const Api* api = Library(); api != nullptr && curl != nullptr) {
        api->easyCleanup(curl);
    }
}

// The one argument after the option has the type that the option's number range names, as
// libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Api* api = Library();
    if (api == nullptr) {
        return CURLE_FAILED_INIT;
    }
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api->easySetopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = api->easySetopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        rc = api->easySetopt(curl, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = api->easySetopt(curl, option, va_arg(args, curl_off_t));
    } else {
        rc = api->easySetopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Api* api = Library();
    return api != nullptr ? api->easyPerform(curl) : CURLE_FAILED_INIT;
}

// Every piece of information asked for is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Api* api = Library();
    if (api == nullptr) {
        return CURLE_FAILED_INIT;
    }
    va_list args;
    va_start(args, info);
    void* into = va_arg(args, void*);
    va_end(args);
    return api->easyGetinfo(curl, info, into);
}

const char* curl_easy_strerror(CURLcode code) {
    const Api* api = Library();
    return api != nullptr ? api->easyStrerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Api* api = Library();
    return api != nullptr ? api->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const Api* api = Library(); api != nullptr && list != nullptr) {
        api->slistFreeAll(list);
    }
}

curl_mime* curl_mime_init(CURL* curl) {
    const Api* api = Library();
    return api != nullptr ? api->mimeInit(curl) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    if (const Api* api = Library(); api != nullptr && mime != nullptr) {
        api->mimeFree(mime);
    }
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    const Api* api = Library();
    return api != nullptr ? api->mimeAddpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    const Api* api = Library();
    return api != nullptr ? api->mimeName(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    const Api* api = Library();
    return api != nullptr ? api->mimeData(part, data, size) : CURLE_FAILED_INIT;
}

}  // extern "C"
