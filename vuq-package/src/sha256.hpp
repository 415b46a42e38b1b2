#pragma once

// The low-level digest functions keep their state in a plain struct and
// allocate nothing; OpenSSL 3 marks them deprecated in favour of the EVP
// interface, which allocates a context per digest.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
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
