#pragma once
// Storage for the reentrant account database calls (getpwnam_r, getspnam_r, getgrgid_r),
// which answer ERANGE when the entry does not fit.
#include <cerrno>
#include <cstddef>
#include <vector>

#include "common/secure.hpp"

namespace accounts {

// A buffer that grows while the call answers ERANGE (up to 1 MiB). Its bytes are wiped when
// it grows and when it is released, because a shadow entry holds a password hash.
class LookupBuffer {
  public:
    static constexpr size_t kFirstSize = 1024;
    static constexpr size_t kMaxSize = 1 << 20;

    LookupBuffer() : bytes_(kFirstSize) {}
    ~LookupBuffer() { common::Cleanse(bytes_.data(), bytes_.size()); }
    LookupBuffer(const LookupBuffer&) = delete;
    LookupBuffer& operator=(const LookupBuffer&) = delete;

    // Runs lookup(buffer, size) -> error number, growing the buffer while it answers ERANGE.
    // True when the call succeeded (the caller still checks whether an entry was found).
    template <class Lookup>
    bool Run(Lookup&& lookup) {
        for (;;) {
            const int rc = lookup(bytes_.data(), bytes_.size());
            if (rc != ERANGE) {
                return rc == 0;
            }
            if (bytes_.size() >= kMaxSize) {
                return false;
            }
            common::Cleanse(bytes_.data(), bytes_.size());
            bytes_.assign(bytes_.size() * 2, '\0');
        }
    }

  private:
    std::vector<char> bytes_;
};

}  // namespace accounts
