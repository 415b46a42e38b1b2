#include "sha256.hpp"

#include <cassert>

namespace vuq::package {

// The digest functions fail only on a null argument or a state that no
// SHA256_Init began, which only a bug here can give: their results are
// checked as this library's other internal preconditions are.
Sha256::Sha256() : ctx_{} {
    [[maybe_unused]] const int started = SHA256_Init(&ctx_);
    assert(started == 1);
}

void Sha256::update(std::span<const u8> bytes) {
    [[maybe_unused]] const int fed = SHA256_Update(&ctx_, bytes.data(), bytes.size());
    assert(fed == 1);
}

Digest Sha256::finish() {
    Digest digest{};
    [[maybe_unused]] const int finished = SHA256_Final(digest.data(), &ctx_);
    assert(finished == 1);
    return digest;
}

Digest sha256(std::span<const u8> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

}  // namespace vuq::package
