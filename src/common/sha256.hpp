#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104), for the session cookie's code. The
// service keeps its own small implementation so that it does not load a whole cryptographic
// library (about 1.6 MiB of resident memory) for one hash; the SSH terminal, which needs one,
// loads it only when a terminal opens.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

class Sha256 {
  public:
    static constexpr size_t kBlockSize = 64;
    static constexpr size_t kDigestSize = 32;
    using Digest = std::array<unsigned char, kDigestSize>;

    Sha256();
    ~Sha256();  // wipes the state: it may hold a key
    Sha256(const Sha256&) = default;
    Sha256& operator=(const Sha256&) = default;

    void Update(const void* data, size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // The digest of everything added; the object is then spent (start again from a copy).
    Digest Final();

    static Digest Of(std::string_view text);

  private:
    void Compress(const unsigned char* block);

    uint32_t state_[8];
    uint64_t length_ = 0;  // bytes added so far
    unsigned char buffer_[kBlockSize];
    size_t used_ = 0;  // bytes waiting in buffer_
};

// HMAC-SHA-256 with a fixed key: the key is hashed into the two pad states once, and each
// code starts from copies of them.
class HmacSha256 {
  public:
    explicit HmacSha256(std::string_view key);

    // A code over the pieces, in order, as if they were one text.
    template <class... Pieces>
    Sha256::Digest Code(const Pieces&... pieces) const {
        Sha256 inner = inner_;
        (inner.Update(std::string_view(pieces)), ...);
        return Finish(inner);
    }

  private:
    Sha256::Digest Finish(Sha256& inner) const;

    Sha256 inner_;  // after (key ^ ipad)
    Sha256 outer_;  // after (key ^ opad)
};

}  // namespace common
