#pragma once

// The low-level digest functions keep their state in a plain struct and
// allocate nothing, so a digest cannot fail; OpenSSL 3 declares them
// deprecated in favour of the EVP interface, which allocates a context for
// every digest. The library's build definition asks for the OpenSSL 1.1.1
// interface, in which they are plain declarations, so that no file depends
// on what it includes first.
#include <openssl/sha.h>

#include <span>

#include "vuq/package/application.hpp"

namespace vuq::package {

// A running SHA-256 computation fed piece by piece. Its state lives in the
// object: a digest allocates nothing and looks nothing up, which matters for
// the many small blobs and the field-by-field build digest of a package.
class Sha256 {
  public:
    Sha256();
    void update(std::span<const u8> bytes);
    Digest finish();

  private:
    SHA256_CTX ctx_;
};

Digest sha256(std::span<const u8> bytes);

}  // namespace vuq::package
