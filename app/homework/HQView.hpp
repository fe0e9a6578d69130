#pragma once

// The homework window's content: the student's homework page in a web view, or a card when
// nobody uses the Mac yet or the page could not be opened.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/homework/Homework.hpp"
#include "app/homework/HomeworkWeb.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;
class QWebEngineProfile;

namespace qv::app {

class AppState;

class HQView : public QWidget {
    Q_OBJECT

public:
    static constexpr int minWidth = 900;
    static constexpr int minHeight = 600;

    // `ask` asks about camera and microphone; mediaPrompt() in the app.
    HQView(AppState& state, MediaAsk ask, QWidget* parent = nullptr);
    ~HQView() override;

    Homework& homework() { return homework_; }
    // The web view while the page is shown, else nothing.
    HomeworkWebView* web() const { return web_; }
    QWebEngineProfile* profile() const { return profile_; }
    QWidget* overlay() const { return overlay_; }
    QPushButton* parentPageButton() const { return parentPage_; }
    QPushButton* unassignedTryAgain() const { return unassignedAgain_; }
    QPushButton* problemTryAgain() const { return problemAgain_; }
    QLabel* problemText() const { return problemText_; }
    QWidget* current() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    QWidget* notice(const QString& title, QLabel** text, QPushButton* first, QPushButton* second);
    void makeWeb();
    void dropWeb();

    AppState& state_;
    MediaAsk ask_;
    Homework homework_;
    QWebEngineProfile* profile_;
    std::string suffix_;

    QStackedWidget* stack_;
    QWidget* pagePane_;
    QWidget* overlay_;
    QWidget* unassignedCard_;
    QWidget* problemCard_;
    QWidget* openingPane_;
    QPushButton* parentPage_;
    QPushButton* unassignedAgain_;
    QPushButton* problemAgain_;
    QLabel* problemText_ = nullptr;
    QPointer<HomeworkWebView> web_;
};

}  // namespace qv::app
