#pragma once

// Which addresses the app's web windows may open: pairing takes the origin of the service's web
// pages from it and the sign-in window opens nothing else.

#include <QUrl>

namespace qv::app {

// HTTPS, or plain HTTP on a loopback host.
bool mayOpenWebPage(const QUrl& url);

}  // namespace qv::app
