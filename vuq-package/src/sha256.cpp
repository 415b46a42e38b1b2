#include "sha256.hpp"

namespace vuq::package {

// The digest functions of this interface only fail on a null argument, which
// none of these calls passes.
Sha256::Sha256() : ctx_{} {
    SHA256_Init(&ctx_);
}

void Sha256::update(std::span<const u8> bytes) {
    SHA256_Update(&ctx_, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
    Digest digest{};
    SHA256_Final(digest.data(), &ctx_);
    return digest;
}

Digest sha256(std::span<const u8> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

}  // namespace vuq::package
