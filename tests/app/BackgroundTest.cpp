#include <gtest/gtest.h>

#include <QObject>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "app/platform/Background.hpp"
#include "core/service/Api.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

TEST(Background, HandsTheValueOrTheErrorBackOnTheOwnersThread) {
    QObject owner;
    std::optional<int> value;
    std::string error;
    Qt::HANDLE where = nullptr;
    inBackground(&owner, [] { return 42; }, [&](Outcome<int> o) {
        where = QThread::currentThreadId();
        value = o.value();
    });
    inBackground(&owner, []() -> int { throw ApiError::status(500, "boom"); },
                 [&](Outcome<int> o) { error = describe(o.error()); });
    ASSERT_TRUE(test::waitUntil([&] { return value && !error.empty(); }));
    EXPECT_EQ(*value, 42);
    EXPECT_EQ(where, QThread::currentThreadId());
    EXPECT_EQ(error, "The server answered 500: boom");
}

TEST(Background, VoidWorkAndRethrowingValue) {
    QObject owner;
    bool done = false, threw = false;
    inBackground(&owner, [] {}, [&](Outcome<Done> o) { done = o.ok(); });
    inBackground(&owner, [] { throw std::runtime_error("x"); }, [&](Outcome<Done> o) {
        try {
            o.value();
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return done && threw; }));
}

TEST(Background, AGoneOwnerHearsNothing) {
    std::atomic<bool> release{false}, ran{false};
    bool called = false;
    {
        auto owner = std::make_unique<QObject>();
        inBackground(owner.get(), [&] {
            while (!release) QThread::msleep(1);
            ran = true;
        }, [&](Outcome<Done>) { called = true; });
    }  // the owner goes while the work still runs
    release = true;
    ASSERT_TRUE(test::waitUntil([&] { return ran.load(); }));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv::app
