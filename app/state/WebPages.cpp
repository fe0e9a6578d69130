#include "app/state/WebPages.hpp"

#include "core/service/Api.hpp"

namespace qv::app {

bool mayOpenWebPage(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    auto scheme = url.scheme().toLower();
    return scheme == "https" || (scheme == "http" && plainHttpAllowed(url.host().toStdString()));
}

}  // namespace qv::app
