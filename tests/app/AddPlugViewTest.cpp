#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "app/plug/AddPlugView.hpp"
#include "app/state/AppState.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/Records.hpp"

namespace qv::app {
namespace {

using Phase = PlugState::Phase;
using State = PlugStepState;
using Strings = std::vector<std::string>;

// The plug window over a controller whose fields each test sets; nothing looks or connects.
struct Window {
    test::AppWorld world;
    std::unique_ptr<AppState> app;
    std::unique_ptr<AddPlugView> view;

    explicit Window(bool paired = true, const std::string& child = "Sam") {
        if (paired) world.pair("http://127.0.0.1:9", child);
        app = std::make_unique<AppState>(world.env());
        view = std::make_unique<AddPlugView>(app->plug());
    }
    PlugState& plug() { return app->plug(); }
    void show() {
        plug().publish();
        QApplication::processEvents();
    }

    // The texts of the labels the window shows now, top to bottom.
    Strings texts() const {
        Strings list;
        for (auto* label : view->findChildren<QLabel*>())
            if (label->isVisibleTo(view.get()) && !label->text().isEmpty())
                list.push_back(label->text().toStdString());
        return list;
    }
    bool shows(const std::string& text) const {
        auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    QPushButton* button(const std::string& text) const {
        for (auto* b : view->findChildren<QPushButton*>())
            if (b->isVisibleTo(view.get()) && b->text().toStdString() == text) return b;
        return nullptr;
    }
    QLineEdit* input(int index) const {
        std::vector<QLineEdit*> shown;
        for (auto* e : view->findChildren<QLineEdit*>())
            if (e->isVisibleTo(view.get())) shown.push_back(e);
        return index < static_cast<int>(shown.size()) ? shown[static_cast<std::size_t>(index)]
                                                      : nullptr;
    }
    void shot(const std::string& name) const { test::savePicture(*view, name); }
};

FoundPlug own() {
    return {"ShellyPlusPlugS-NEW1", "", FoundPlug::Place::ownNetwork("ShellyPlusPlugS-NEW1"),
            std::nullopt};
}
FoundPlug onWifi(std::optional<std::string> addedAs = std::nullopt) {
    return {"shellyplugsg3-aabb", "S3PL-00112EU", FoundPlug::Place::onWifi("10.0.0.5"), addedAs};
}

TEST(AddPlugView, LookingShowsTheCardsAndTheLine) {
    Window w;
    w.show();
    EXPECT_EQ(w.view->size(), QSize(560, 620));
    EXPECT_EQ(w.view->windowTitle(), "Add a plug");
    EXPECT_TRUE(w.shows("Add a plug"));
    EXPECT_TRUE(
        w.shows("Nothing yet. A new plug shows within a few seconds of being plugged in; "
                "one already on your Wi-Fi shows at once."));
    EXPECT_FALSE(
        w.shows("To see a new plug, allow Location for Quorvane. macOS counts a look at "
                "Wi-Fi names as location."));
    w.shot("1-looking-empty");

    w.plug().found = {own(), onWifi(), onWifi("Desk lamp")};
    w.plug().needsLocation = true;
    w.show();
    EXPECT_TRUE(w.shows("Still looking for others."));
    EXPECT_TRUE(w.shows("New: waiting for your Wi-Fi"));
    EXPECT_TRUE(w.shows("On your Wi-Fi"));
    EXPECT_TRUE(w.shows("Already added as Desk lamp"));
    EXPECT_TRUE(w.shows("Shelly Plus plug"));
    EXPECT_TRUE(w.shows("Shelly Plug S"));
    EXPECT_TRUE(
        w.shows("To see a new plug, allow Location for Quorvane. macOS counts a look at "
                "Wi-Fi names as location."));
    w.shot("2-looking-found");

    QUrl opened;
    w.view->openSettings = [&](const QUrl& url) { opened = url; };
    w.button("Open Location Services")->click();
    EXPECT_EQ(opened.toString().toStdString(),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices");

    w.button("Set up again")->click();
    EXPECT_EQ(w.plug().phase, Phase::naming);
    EXPECT_EQ(w.plug().picked, onWifi("Desk lamp"));
}

TEST(AddPlugView, ManyPlugsKeepTheirCardsWholeAndRunPastTheBottom) {
    Window w;
    w.view->show();
    w.plug().needsLocation = true;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        const std::string network = "ShellyPlusPlugS-NEW" + n;
        if (i % 3 == 0)
            w.plug().found.push_back(
                {network, "", FoundPlug::Place::ownNetwork(network), std::nullopt});
        else
            w.plug().found.push_back({"shellyplugsg3-aab" + n, "S3PL-00112EU",
                                      FoundPlug::Place::onWifi("10.0.0.1" + n),
                                      i % 3 == 2 ? std::optional<std::string>("Lamp " + n)
                                                 : std::nullopt});
    }
    w.show();
    EXPECT_EQ(w.view->size(), QSize(560, 620));

    auto in = [&](QWidget* widget) {
        return QRect(widget->mapTo(w.view.get(), QPoint(0, 0)), widget->size());
    };
    // A widget's own height for its width: wrapped text whole, buttons not flattened.
    auto wanted = [](QWidget* widget) {
        return widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                           : widget->sizeHint().height();
    };
    std::vector<QRect> cards;
    for (auto* card : w.view->findChildren<QWidget*>("plugCard")) {
        EXPECT_GE(card->height(), wanted(card));
        std::vector<QRect> parts;
        for (auto* part : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            EXPECT_GE(part->height(), wanted(part)) << part->metaObject()->className();
            for (const QRect& other : parts) EXPECT_FALSE(in(part).intersects(other));
            parts.push_back(in(part));
        }
        for (const QRect& other : cards) EXPECT_FALSE(in(card).intersects(other));
        cards.push_back(in(card));
    }
    ASSERT_EQ(cards.size(), 6u);
    // Top to bottom in list order, the last ones past the window's bottom edge.
    for (std::size_t i = 1; i < cards.size(); ++i)
        EXPECT_GT(cards[i].top(), cards[i - 1].bottom());
    EXPECT_GT(cards.back().bottom(), AddPlugView::height);
    w.shot("2b-looking-six-plugs");
}

TEST(AddPlugView, NamingFieldsAndTheRulesOfItsButton) {
    struct Case {
        bool own;
        std::string name, password;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {true, "", "", false},     {true, "Lamp", "", false}, {true, "   ", "pw", false},
        {true, "Lamp", " ", true}, {false, "Lamp", "", true}, {false, "\t\u00a0\u3000", "", false},
        {false, "\n", "", true},  // a line break is not a blank
    };
    Window w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "|" + c.password);
        w.plug().pick(c.own ? own() : onWifi());
        w.plug().name = c.name;
        w.plug().wifiPassword = c.password;
        w.show();
        auto* primary = w.button(c.own ? "Connect it" : "Add it");
        ASSERT_TRUE(primary);
        EXPECT_EQ(primary->isEnabled(), c.enabled);
        EXPECT_EQ(w.plug().name, c.name);  // the test never changes what was typed
    }

    // Typing writes into the controller; the password field shows for a new plug only.
    w.plug().pick(own());
    w.plug().home = "Home Net";
    w.show();
    EXPECT_TRUE(
        w.shows("It switches off while Sam is locked and on while their free time is open."));
    EXPECT_TRUE(w.shows("Your Wi-Fi\u2019s password for Home Net"));
    EXPECT_TRUE(w.shows("Sent to the plug so it can join, and kept nowhere."));
    ASSERT_TRUE(w.input(2));
    EXPECT_EQ(w.input(2)->echoMode(), QLineEdit::Password);
    QTest::keyClicks(w.input(0), "Lamp");
    QTest::keyClicks(w.input(1), "the TV");
    QTest::keyClicks(w.input(2), "secret");
    EXPECT_EQ(w.plug().name, "Lamp");
    EXPECT_EQ(w.plug().what, "the TV");
    EXPECT_EQ(w.plug().wifiPassword, "secret");
    EXPECT_TRUE(w.button("Connect it")->isEnabled());
    w.shot("3-naming-own");

    w.plug().home.reset();
    w.show();
    EXPECT_TRUE(w.shows("Your Wi-Fi\u2019s password"));
    w.plug().pick(onWifi());
    w.show();
    EXPECT_FALSE(w.input(2));
    EXPECT_FALSE(w.shows("Sent to the plug so it can join, and kept nowhere."));
    w.shot("4-naming-wifi");

    w.button("Back")->click();
    EXPECT_EQ(w.plug().phase, Phase::looking);
}

TEST(AddPlugView, ConnectingFailedAndDone) {
    Window w(true, "");
    PlugState& p = w.plug();
    p.name = "Desk lamp";
    p.phase = Phase::connecting;
    p.rows = {{PlugStep::join, State::done, "Its light stops blinking"},
              {PlugStep::wifi, State::working, ""},
              {PlugStep::back, std::nullopt, ""}};
    w.show();
    EXPECT_TRUE(w.shows("Connecting Desk lamp"));
    EXPECT_TRUE(
        w.shows("A minute or two. The Mac leaves your Wi-Fi for a moment to talk to the plug."));
    EXPECT_TRUE(w.shows("\u2713"));
    EXPECT_TRUE(w.shows("\u00b7"));
    EXPECT_TRUE(w.shows("Its light stops blinking"));
    EXPECT_FALSE(w.button("Try again"));
    w.shot("5-connecting");

    p.phase = Phase::failed;
    p.rows[1].state = State::failed;
    p.failure = PlugFailure(PlugStep::wifi, "The plug didn\u2019t join Home Net.", "Check it.");
    w.show();
    EXPECT_TRUE(w.shows("It stopped"));
    EXPECT_TRUE(w.shows("Nothing to undo: try again once it\u2019s fixed."));
    EXPECT_TRUE(w.shows("\u2717"));
    EXPECT_TRUE(w.shows("The plug didn\u2019t join Home Net."));
    EXPECT_TRUE(w.shows("Check it."));
    w.shot("6-failed");
    w.button("Try again")->click();
    EXPECT_EQ(p.phase, Phase::looking);

    p.phase = Phase::done;
    w.show();
    EXPECT_TRUE(w.shows("Desk lamp is set up"));
    EXPECT_TRUE(
        w.shows("It\u2019s off while your child is locked and on while their free time is "
                "open. Within a minute, Devices on the parent page shows what it sees: on "
                "and drawing, off, or nothing plugged into it."));
    p.added = test::madePlug(7, "Lamp in the hall");
    w.show();
    EXPECT_TRUE(w.shows("Lamp in the hall is set up"));
    w.shot("7-done");
    w.button("Add another")->click();
    EXPECT_EQ(p.phase, Phase::looking);
}

TEST(AddPlugView, NotSetUpAndTheLookLoopFollowsTheWindow) {
    Window w(false);
    w.show();
    EXPECT_TRUE(w.shows("Set up Quorvane on this Mac first"));
    EXPECT_TRUE(
        w.shows("A plug joins the household this Mac is in. Set up again from the menu "
                "bar, then add the plug."));
    for (auto* b : w.view->findChildren<QPushButton*>()) EXPECT_FALSE(b->isVisibleTo(w.view.get()));
    w.shot("8-not-set-up");

    w.plug().phase = Phase::naming;
    w.view->show();
    EXPECT_TRUE(w.plug().looking());
    EXPECT_EQ(w.plug().phase, Phase::looking);
    w.view->close();
    EXPECT_FALSE(w.plug().looking());
    w.view->show();
    EXPECT_TRUE(w.plug().looking());
    w.view->close();
}

TEST(AddPlugView, DoneClosesTheWindow) {
    Window w;
    w.view->show();
    w.plug().phase = Phase::done;
    w.show();
    w.button("Done")->click();
    EXPECT_FALSE(w.view->isVisible());
    EXPECT_FALSE(w.plug().looking());
}

}  // namespace
}  // namespace qv::app
