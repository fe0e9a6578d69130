#include <QApplication>

#include "app/platform/AppEnv.hpp"
#include "app/print/PrintProgress.hpp"
#include "app/setup/WebSignIn.hpp"
#include "app/state/AppState.hpp"

int main(int argc, char** argv) {
    qv::app::WebSignIn::registerScheme();  // before the application object
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    qv::app::AppState state(qv::app::AppEnv::standard());
    state.makePrintPanel = [](qv::app::AppState& s) {
        return std::make_unique<qv::app::PrintProgressPanel>(s);
    };
    state.startSending();
    return app.exec();
}
