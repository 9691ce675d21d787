/*
 * Runs a loopback HTTP server on its own thread that checks AWS Signature Version 4 on each
 * request and answers an S3 ListObjects call for one bucket from a sorted in-memory key list. The
 * constructor sorts the keys, binds an ephemeral loopback port and starts Serve. Serve handles one
 * connection at a time: it reads one request, records its target, then checks the Authorization
 * parts, access key, scope, signed headers, signature and bucket in that order, and answers with a
 * page of XML or an S3-style error before closing the connection. The destructor sets stop_ and
 * joins the thread before closing the listening socket.
 */
#include "update/s3_server.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <sstream>

namespace bh = boost::beast::http;
namespace net = boost::asio;

namespace s3test {

namespace {

// A single file-level mutex shared by every Server instance; Serve takes it to write lastTarget_
// and LastTarget takes it to read, since the two run on different threads.
std::mutex targetMu;  // guards Server::lastTarget_

// Bytes in the SigV4 unreserved set (letters, digits, '-', '_', '.', '~') pass through; every
// other byte becomes '%' plus two uppercase hex digits, e.g. '/' gives "%2F" and a space gives
// "%20".
std::string PctEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A '%' is only decoded when two characters follow it, e.g. "a%2Fb" gives "a/b"; a '%' nearer the
// end is copied as is.
std::string PctDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Strips spaces and tabs from both ends; an empty or all-blank string gives "".
std::string Trim(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Query parameters decoded, re-encoded, sorted by name then value.
std::string CanonicalQuery(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> params;
    std::stringstream in(raw);
    std::string item;
    while (std::getline(in, item, '&')) {
        if (item.empty()) {
            continue;
        }
        // An item with no '=' gets an empty value, so "prefix" and "prefix=" canonicalize the same
        // way.
        const auto eq = item.find('=');
        std::string k = PctDecode(item.substr(0, eq));
        std::string v = eq == std::string::npos ? "" : PctDecode(item.substr(eq + 1));
        // Decoding and then re-encoding makes differently encoded requests compare equal, e.g.
        // "prefix=a/b" and "prefix=a%2Fb" both become "prefix=a%2Fb".
        params.emplace_back(PctEncode(k), PctEncode(v));
    }
    // Pairs sort by encoded name, then by value, so the order of parameters in the request does
    // not change the signature.
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [k, v] : params) {
        out += (out.empty() ? "" : "&") + k + "=" + v;
    }
    return out;
}

// Only '&', '<' and '>' are escaped, which is enough for text placed between element tags.
std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The code goes in unescaped while the message is escaped; clients search the body for the code,
// as the wrong-secret test does for SignatureDoesNotMatch.
std::string ErrorXml(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
           XmlEscape(message) + "</Message></Error>";
}

}  // namespace

// Lowercase hex, two characters per byte; the signature check compares these strings exactly, so a
// client that sends uppercase hex is rejected.
std::string Hex(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string Sha256Hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return Hex(std::string(reinterpret_cast<char*>(md), sizeof md));
}

// Returns the raw 32-byte MAC, not hex, so each result can be used as the key of the next step in
// the signing-key chain.
std::string HmacSha256(const std::string& key, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

Server::Server(std::string accessKey, std::string secret, std::string bucket,
               std::vector<std::string> keys, size_t pageSize)
    : accessKey_(std::move(accessKey)),
      secret_(std::move(secret)),
      bucket_(std::move(bucket)),
      keys_(std::move(keys)),
      pageSize_(pageSize) {
    // Sorting gives lexicographic listing order and makes the page cut keep the smallest keys
    // first.
    std::sort(keys_.begin(), keys_.end());
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port.
    addr.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    // Reads back the chosen port so that Port and Endpoint can report it.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so Serve only sees the keys after they are sorted and port_ after it
    // is set.
    thread_ = std::thread([this] { Serve(); });
}

Server::~Server() {
    // Serve rechecks stop_ after each poll of up to 50 ms; a request being read can hold it for up
    // to the 5 s receive timeout.
    stop_ = true;
    // Joining before close means the thread never polls a closed or reused descriptor.
    thread_.join();
    ::close(listenFd_);
}

std::string Server::LastTarget() const {
    std::lock_guard lock(targetMu);
    return lastTarget_;
}

void Server::Serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // Timeouts and poll errors both loop back to the stop_ check.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The socket adopts fd and closes it when it is destroyed at the end of the iteration, so
        // every continue drops the connection.
        net::io_context io;
        net::ip::tcp::socket socket(io, net::ip::tcp::v4(), fd);
        // A client that never finishes its request makes the read fail after 5 s instead of
        // blocking the loop indefinitely; that connection is closed without any reply.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        boost::beast::flat_buffer buffer;
        bh::request<bh::string_body> req;
        boost::system::error_code ec;
        bh::read(socket, buffer, req, ec);
        if (ec) {
            continue;
        }
        // Counts every request that parsed, including those that are later rejected.
        ++requests_;
        const std::string target(req.target());
        {
            // The target is recorded before authentication, so it is also visible for refused
            // requests.
            std::lock_guard lock(targetMu);
            lastTarget_ = target;
        }
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string rawQuery = q == std::string::npos ? "" : target.substr(q + 1);

        // Replies over HTTP/1.1 and marks the connection to close; write errors land in ec and are
        // not examined.
        auto answer = [&](int status, const std::string& body) {
            bh::response<bh::string_body> res{static_cast<bh::status>(status), 11};
            res.set(bh::field::content_type, "application/xml");
            res.body() = body;
            res.prepare_payload();
            res.keep_alive(false);
            bh::write(socket, res, ec);
        };

        // Authorization: AWS4-HMAC-SHA256 Credential=AK/20240101/us-east-1/s3/aws4_request,
        // SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=hex
        const std::string auth(req[bh::field::authorization]);
        const std::string prefix = "AWS4-HMAC-SHA256 ";
        std::map<std::string, std::string> parts;
        // Without the "AWS4-HMAC-SHA256 " prefix parts stays empty, and the check below answers
        // 403 AccessDenied.
        if (auth.rfind(prefix, 0) == 0) {
            std::stringstream in(auth.substr(prefix.size()));
            std::string item;
            while (std::getline(in, item, ',')) {
                item = Trim(item);
                const auto eq = item.find('=');
                if (eq != std::string::npos) {
                    parts[item.substr(0, eq)] = item.substr(eq + 1);
                }
            }
        }
        const std::string credential = parts["Credential"];
        const std::string amzDate(req["x-amz-date"]);
        const std::string payloadHash(req["x-amz-content-sha256"]);
        if (credential.empty() || parts["SignedHeaders"].empty() || parts["Signature"].empty() ||
            amzDate.size() < 8) {
            answer(403, ErrorXml("AccessDenied", "Access Denied"));
            continue;
        }
        // This is checked after the Authorization fields, so a request that lacks both gets 403
        // rather than 400.
        if (payloadHash.empty()) {
            answer(400, ErrorXml("InvalidRequest",
                                 "Missing required header for this request: x-amz-content-sha256"));
            continue;
        }
        // For "KEY/D/us-east-1/s3/aws4_request" the key id is "KEY" and the scope is the rest;
        // with no '/' both become the whole credential, because npos + 1 wraps to 0.
        const std::string scope = credential.substr(credential.find('/') + 1);
        const std::string keyId = credential.substr(0, credential.find('/'));
        if (keyId != accessKey_) {
            answer(403, ErrorXml("InvalidAccessKeyId", "The access key Id does not exist."));
            continue;
        }
        // The first eight characters of x-amz-date are its day part, and the earlier size check
        // guarantees they exist; the region and service are fixed.
        const std::string date = amzDate.substr(0, 8);
        if (scope != date + "/us-east-1/s3/aws4_request") {
            answer(403, ErrorXml("AuthorizationHeaderMalformed", "bad credential scope " + scope));
            continue;
        }
        std::string canonicalHeaders;
        std::stringstream names(parts["SignedHeaders"]);
        std::string name;
        bool hasHost = false;
        // Headers are canonicalized in the order the client listed them, each value trimmed; a
        // listed header that is absent contributes an empty value.
        while (std::getline(names, name, ';')) {
            hasHost = hasHost || name == "host";
            canonicalHeaders += name + ":" + Trim(std::string(req[name])) + "\n";
        }
        if (!hasHost) {
            answer(403, ErrorXml("AccessDenied", "host is not signed"));
            continue;
        }
        // Joins the method, the path exactly as received, the canonical query, the header lines, a
        // blank line, the signed-header list and the payload hash as sent; the hash is never
        // compared with the body.
        const std::string canonicalRequest = std::string(req.method_string()) + "\n" + path + "\n" +
                                             CanonicalQuery(rawQuery) + "\n" + canonicalHeaders +
                                             "\n" + parts["SignedHeaders"] + "\n" + payloadHash;
        const std::string toSign =
            "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Sha256Hex(canonicalRequest);
        // Derives the signing key by chaining HMACs: the "AWS4"-prefixed secret over the date,
        // then the region, the service and "aws4_request".
        std::string k = HmacSha256("AWS4" + secret_, date);
        k = HmacSha256(k, "us-east-1");
        k = HmacSha256(k, "s3");
        k = HmacSha256(k, "aws4_request");
        if (Hex(HmacSha256(k, toSign)) != parts["Signature"]) {
            answer(403, ErrorXml("SignatureDoesNotMatch",
                                 "The request signature we calculated does not match the "
                                 "signature you provided."));
            continue;
        }
        // The bucket is checked only after the signature, so an unsigned request for an unknown
        // bucket gets 403 rather than 404.
        if (path != "/" + bucket_) {
            answer(404, ErrorXml("NoSuchBucket", "The specified bucket does not exist"));
            continue;
        }
        std::string listPrefix;
        std::stringstream in(rawQuery);
        std::string item;
        // Only the prefix parameter is used, the last one wins, and other parameters are not read.
        while (std::getline(in, item, '&')) {
            if (item.rfind("prefix=", 0) == 0) {
                listPrefix = PctDecode(item.substr(7));
            }
        }
        std::vector<std::string> hits;
        for (const auto& key : keys_) {
            // Keeps keys that start with the prefix; an empty prefix keeps every key.
            if (key.rfind(listPrefix, 0) == 0) {
                hits.push_back(key);
            }
        }
        // With keys r1, r2, r3 and pageSize_ 2 the page holds r1 and r2 with IsTruncated true; no
        // continuation marker is sent, so later pages are never served.
        const bool truncated = hits.size() > pageSize_;
        if (truncated) {
            hits.resize(pageSize_);
        }
        // MaxKeys echoes pageSize_, and the bucket name is inserted without escaping.
        std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
            bucket_ + "</Name><Prefix>" + XmlEscape(listPrefix) + "</Prefix><MaxKeys>" +
            std::to_string(pageSize_) + "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") +
            "</IsTruncated>";
        // Every entry reports a fixed size of 100 and storage class STANDARD.
        for (const auto& key : hits) {
            body += "<Contents><Key>" + XmlEscape(key) +
                    "</Key><Size>100</Size><StorageClass>STANDARD</StorageClass></Contents>";
        }
        body += "</ListBucketResult>";
        answer(200, body);
    }
}

}  // namespace s3test
