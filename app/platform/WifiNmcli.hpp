#pragma once

// The Wi-Fi backend on Linux: NetworkManager through its command-line client, always with an
// argument list (network names are outside text and never meet a shell). Joining goes through
// a temporary, unsaved open connection that leaving deletes, so NetworkManager takes the
// machine back to its usual network by itself; it never holds a password.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/WifiBackend.hpp"
#include "core/platform/Tools.hpp"

namespace qv::app {

class NmcliWifi final : public WifiBackend {
  public:
    static constexpr std::string_view defaultPath = "/usr/bin/nmcli";
    // The name of the temporary connection; fixed, so a leftover one is found and removed.
    static constexpr std::string_view joinConnection = "quorvane-plug-setup";

    NmcliWifi(std::shared_ptr<ToolRunner> runner, std::string nmcli = std::string(defaultPath));

    // The first Wi-Fi device that NetworkManager manages and that is not switched off; nothing
    // when there is none or NetworkManager does not answer.
    std::shared_ptr<WifiInterface> interface() override;

    // The fields of one line of terse output (-t, escaping on): fields split at unescaped
    // colons, "\:" read as ":" and "\\" as "\".
    static std::vector<std::string> fields(std::string_view line);
    // The lines of a tool's output, without their line ends.
    static std::vector<std::string> lines(std::string_view out);

  private:
    class Device;

    std::shared_ptr<ToolRunner> runner_;
    std::string nmcli_;
};

}  // namespace qv::app
