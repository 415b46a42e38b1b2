#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>

#include "vuq/package/application.hpp"

namespace vuq::package {

// A running SHA-256 computation fed piece by piece.
class Sha256 {
  public:
    Sha256();
    void update(std::span<const u8> bytes);
    Digest finish();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

Digest sha256(std::span<const u8> bytes);

}  // namespace vuq::package
