#pragma once

// The update feed: an RSS 2.0 document whose items carry, in the framework's namespace, the
// build number and the display version, and an enclosure with the archive's address, length
// and Ed25519 signature:
//
//   <rss version="2.0" xmlns:qv="https://quorvane.com/xml-namespaces/update"><channel><item>
//     <qv:version>200000000142</qv:version>
//     <qv:shortVersionString>1.4.2</qv:shortVersionString>
//     <enclosure url="https://…/Quorvane-1.4.2.tar.gz" length="12345" qv:edSignature="…"/>
//   </item></channel></rss>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/update/UpdateFramework.hpp"

namespace qv::app::appcast {

inline constexpr std::string_view ns = "https://quorvane.com/xml-namespaces/update";

// The items that name a version and a whole enclosure (address, length, signature), in feed
// order. Throws std::runtime_error when the text is not a well-formed feed.
std::vector<UpdateItem> parse(std::string_view xml);

// The build number of an item: its version as a decimal integer, 0 when it is not one.
std::int64_t build(const UpdateItem& item);

// The item with the highest build above `current`, if any.
std::optional<UpdateItem> newest(const std::vector<UpdateItem>& items, std::int64_t current);

}  // namespace qv::app::appcast
