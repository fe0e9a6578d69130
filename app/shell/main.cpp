#include <QApplication>

#include "app/platform/AppEnv.hpp"
#include "app/print/PrintProgress.hpp"
#include "app/state/AppState.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    qv::app::AppState state(qv::app::AppEnv::standard());
    state.makePrintPanel = [](qv::app::AppState& s) {
        return std::make_unique<qv::app::PrintProgressPanel>(s);
    };
    state.startSending();
    return app.exec();
}
