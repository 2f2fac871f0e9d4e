// What the download code does with the shared model store: claim a content digest for one
// transfer, take content that the store already holds instead of downloading it, and offer a
// verified download to the store.
//
// All three block (they hash whole model files) and fail quietly: a failure only means that
// the store is not used this time. Adoption and publication hold the store-wide
// "store-transaction" lock for their whole work; a digest claim may be held while taking it,
// never the other way round.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blob_store/blob_store.h"

namespace ostrand {

// The transfer's claim on the content `expected` names; none without a root, without a
// digest, or when the digest does not normalise. Dropping the lock releases the claim.
std::optional<StoreLock> lock_store_digest(const std::optional<std::filesystem::path>& root,
                                           const std::optional<std::string>& expected);

// Puts the store's blob of `expected` at `target` (a .part path) when the store holds it and
// the target does not exist yet; a target that already holds that content is accepted as it
// is. Returns the path that holds the content, or none.
std::optional<std::filesystem::path> adopt_from_store(const std::filesystem::path& root,
                                                      const std::filesystem::path& target,
                                                      const std::optional<std::string>& expected);

// Copies the verified single-file GGUF download at `file` into the store as a blob, with a
// manifest for the revision "sha256-{expected}" of `artifact_id` and a ref to it. The file
// itself stays where it is.
void publish_to_store(const std::filesystem::path& root, std::string_view artifact_id,
                      std::string_view file_name, const std::filesystem::path& file,
                      const std::optional<std::string>& expected);

}  // namespace ostrand
