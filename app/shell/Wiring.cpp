#include "app/shell/Wiring.hpp"

#include "app/homework/HQView.hpp"
#include "app/homework/HomeworkWeb.hpp"
#include "app/install/Installer.hpp"
#include "app/install/RemoveAlert.hpp"
#include "app/parent/ParentGate.hpp"
#include "app/parent/ParentWindow.hpp"
#include "app/parent/SignInSession.hpp"
#include "app/plug/AddPlugView.hpp"
#include "app/print/PrintProgress.hpp"
#include "app/setup/SetupView.hpp"
#include "app/setup/WebSignIn.hpp"
#include "app/state/AppState.hpp"
#include "app/state/SetupInstaller.hpp"
#include "app/update/Updater.hpp"

namespace qv::app {

namespace {

// The setup checklist's steps on the installer.
class InstallerSteps final : public SetupInstaller {
public:
    explicit InstallerSteps(const AppEnv& env) : env_(env) {}

    void installPrinterAgent(const Places& places) override { at(places).installPrinterAgent(); }
    std::filesystem::path downloadNextDNS() override { return Installer(env_).downloadNextDNS(); }
    void administratorStep(const std::optional<std::filesystem::path>& nextdns,
                           const std::optional<std::string>& profile,
                           const std::optional<Device>& local) override {
        Installer(env_).administratorStep(nextdns, profile, local);
    }
    void writeAgent(const std::string& label, const std::vector<std::string>& program,
                    const std::optional<std::filesystem::path>& workingDirectory, bool keepAlive,
                    const std::optional<std::filesystem::path>& log) override {
        auto text = [](const std::optional<std::filesystem::path>& p) {
            return p ? std::optional<std::string>(p->string()) : std::nullopt;
        };
        Installer(env_).writeAgent(label, program, text(workingDirectory), keepAlive, text(log));
    }

private:
    Installer at(const Places& places) const {
        AppEnv env = env_;
        env.places = places;
        return Installer(env);
    }
    AppEnv env_;
};

}  // namespace

void wire(AppState& state) {
    auto steps = std::make_shared<InstallerSteps>(state.env());
    state.installer = steps;
    state.recordInstalled = [&state] { Updater::recordInstalled(state.env()); };
    state.makePrintPanel = [](AppState& s) { return std::make_unique<PrintProgressPanel>(s); };
    state.confirmRemoval = [] { return askToRemove(nullptr); };
    state.makeUpdater = [&state, steps](const Places& places) -> std::unique_ptr<UpdateAsker> {
        Updater::Options options;
        options.installPrinterAgent = [steps](const Places& at) { steps->installPrinterAgent(at); };
        return std::make_unique<Updater>(state.env(), places, std::move(options));
    };
}

AppShell::Views standardViews() {
    AppShell::Views views;
    views.setup = [](AppState& state) -> QWidget* { return new SetupView(state); };
    views.homework = [](AppState& state) -> QWidget* { return new HQView(state, mediaPrompt()); };
    views.plug = [](AppState& state) -> QWidget* { return new AddPlugView(state.plug()); };
    views.parent = [](AppState& state) -> QWidget* {
        return new ParentGateView(state.parent(), signInWith<WebSignIn>());
    };
    return views;
}

}  // namespace qv::app
