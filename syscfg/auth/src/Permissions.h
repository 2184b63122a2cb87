// Reader of the permissions reply: a Permissions element holding Permission
// records of exactly Name, BuiltIn and ID. Only the names leave it.
#pragma once

#include <string>
#include <vector>

namespace qv::auth::perms {

// Names in document order; false when the reply is not such a document.
// Reading starts after the "?>" of an XML declaration when there is one.
bool parsePermissions(const std::string& body, std::vector<std::string>& names);

}  // namespace qv::auth::perms
