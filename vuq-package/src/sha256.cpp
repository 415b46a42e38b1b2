#include "sha256.hpp"

#include <cassert>

namespace vuq::package {

// Allocation failure inside the digest is not something a package can cause,
// so the digest calls assert instead of reporting.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    [[maybe_unused]] const int ok = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    assert(ok == 1);
}

void Sha256::update(std::span<const u8> bytes) {
    [[maybe_unused]] const int ok = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    assert(ok == 1);
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    [[maybe_unused]] const int ok = EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    assert(ok == 1 && length == digest.size());
    return digest;
}

Digest sha256(std::span<const u8> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

}  // namespace vuq::package
