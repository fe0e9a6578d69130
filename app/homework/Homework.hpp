#pragma once

// What the homework window shows: the student's signed-in homework page, the card for a Mac
// nobody uses yet, or the card for a page that could not be opened. The window's view draws
// these fields and hands its buttons and the web view's results here.

#include <QObject>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/log/Places.hpp"

namespace qv::app {

class AppState;

class Homework : public QObject {
    Q_OBJECT

public:
    enum class Shown { page, unassigned, problem, opening };

    // The page the web view shows; `parent` marks a page that a parent approval opened (the
    // parent page or its sign-in), which is kept off the homework pages' stored data.
    struct Page {
        QUrl url;
        bool parent = false;
        bool operator==(const Page&) const = default;
    };

    static constexpr const char* failedText =
        "Your homework didn\u2019t load. Check the internet connection and try again.";

    explicit Homework(AppState& state, QObject* parent = nullptr);

    // --- Published fields.
    std::optional<Page> page;
    std::optional<std::string> problem;
    bool unassigned = false;
    bool loading = true;

    Shown shown() const;

    // The view came on screen: start afresh, fetch the link, and take a parent-page request
    // already waiting (and every later one while on screen).
    void start();
    // The view left the screen: no more parent-page requests, and a link still on its way is
    // dropped.
    void stop();
    // Fetches the homework link; "Try again" on both cards.
    void load();
    // "Open the parent page" on the unassigned card.
    void askForParentPage();
    // The page sent its "qvParent" message.
    void parentPressed();

    // The web view's results.
    void pageLoaded();
    void pageFailed(const std::string& detail);

    // Set by the view: loads a page into the web view that is on screen now. Without it (or
    // with no page shown) an approved page becomes the page to show.
    std::function<void(const Page&)> loadInView;

Q_SIGNALS:
    void changed();

private:
    void publish() { Q_EMIT changed(); }
    void takeParentPageRequest();
    void openParentPage(const QUrl& address);
    void note(const std::string& message, Level level, const Fields& fields);

    AppState& state_;
    std::uint64_t loadNumber_ = 0;
    bool onScreen_ = false;
};

}  // namespace qv::app
