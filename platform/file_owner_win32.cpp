#include "platform/file_owner.h"

// A file written on Windows belongs to whoever writes it; its folder's rights decide the rest.
std::optional<TFileOwner> OwnerToKeep(const std::string&) { return std::nullopt; }

bool MayLeaveTo(const TFileOwner&) { return true; }

std::string OwnerName(const TFileOwner& Owner) { return std::to_string(Owner.User); }

bool LeaveTo(const std::string&, const TFileOwner&) { return true; }
