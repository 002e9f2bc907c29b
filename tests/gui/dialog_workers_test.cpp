// A settings window closed while its connection test or key check still runs:
// it goes at once, the worker finishes in the main window's registry, and its
// result reaches nothing.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "foundation/worker_registry.h"
#include "operator/account_manager_window.h"
#include "operator/role_providers_dialog.h"
#include "operator/settings_dialog.h"
#include "settings_prompts.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

using Clock = std::chrono::steady_clock;

// A call that holds its worker until the test lets it go (or 5 s pass).
struct Hold {
  // One mutex guards all three flags, because the test thread, the worker and the watchdog each
  // read or write them.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  bool returned = false;
  void wait() {
    std::unique_lock lock(mutex);
    entered = true;
    // notify_all, since the test and the watchdog can wait on this same variable for different
    // flags; waking just one could pick the wrong one.
    cv.notify_all();
    // The predicate is checked before sleeping, so a release() that came first is not lost: wait()
    // then returns at once.
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// The returned call keeps its own shared_ptr to the Hold, so the flags stay alive for a worker
// that outlasts the window.
ProviderRequest held_request(std::shared_ptr<Hold> hold) {
  return [hold](const Json&, std::string_view, const Json&, double, bool, bool) -> Json {
    hold->wait();
    // wait() has already dropped the lock by now; the mutex is not recursive, so taking it while
    // still held would deadlock.
    std::lock_guard lock(hold->mutex);
    hold->returned = true;
    return Json{{"ok", true}};
  };
}

// Each case starts a window whose worker blocks in a Hold, deletes the window, and only then lets
// the worker go. The counters and the store run across all cases and are checked once at the end.
TEST(DialogWorkers, AClosedWindowNeverWaitsForItsWorkerAndDropsTheResult) {
  struct Case {
    std::string name;
    // Opens the window over `threads`, starts its blocking work and returns the window.
    std::function<QDialog*(std::shared_ptr<foundation::WorkerRegistry>, std::shared_ptr<Hold>)> start;
  };
  test::ScriptedPrompts script;
  int settings_boxes = 0;
  testing::TempDir temp;
  foundation::SecretProtector protector(temp / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"});
  venues::ExchangeAccountStore store(
      temp.path(), [&](const std::string& s) { return protector.protect(s); },
      [&](const std::string& s) { return protector.unprotect(s); });
  int created = 0;

  const Case cases[] = {
      {"common provider test",
       [&](std::shared_ptr<foundation::WorkerRegistry> threads, std::shared_ptr<Hold> hold) -> QDialog* {
         SettingsDialogInput in;
         in.provider = {{"base_url", "https://ai.example.com"}, {"model", "m1"}, {"api_key", "k"}};
         in.services.provider_request = held_request(hold);
         // The registry comes from outside the dialog, so the worker has an owner that remains
         // after the dialog is deleted.
         in.services.threads = threads;
         auto* dialog = new SettingsDialog(in, nullptr);
         dialog->set_box_function([&](const QString&, const QString&, bool) { ++settings_boxes; });
         dialog->findChild<QPushButton*>("test_ai")->click();
         return dialog;
       }},
      {"role provider test",
       [&](std::shared_ptr<foundation::WorkerRegistry> threads, std::shared_ptr<Hold> hold) -> QDialog* {
         auto* dialog =
             new RoleProvidersDialog(Json::object(), held_request(hold), script.prompts(), {}, nullptr, threads);
         dialog->field("ai2", "model")->setText("m2");
         dialog->field("ai2", "base_url")->setText("https://ai.example.com");
         dialog->field("ai2", "api_key")->setText("k2");
         dialog->test_role("ai2");
         return dialog;
       }},
      {"account key check",
       [&](std::shared_ptr<foundation::WorkerRegistry> threads, std::shared_ptr<Hold> hold) -> QDialog* {
         AccountWindowServices services{
             .store = &store,
             .client = [hold](const Json&) -> std::unique_ptr<venues::ExchangeAPI> {
               hold->wait();
               {
                 std::lock_guard lock(hold->mutex);
                 // Set before the throw, as nothing after it would run; the loop reads this flag
                 // to learn that the worker got past the hold.
                 hold->returned = true;
               }
               throw foundation::Error("交易所未响应");
             },
             .prompts = script.prompts(),
             .created = [&](const venues::ExchangeAccount&, const std::vector<std::string>&) { ++created; },
             .threads = threads};
         auto* window = new AccountManagerWindow(std::move(services));
         window->name()->setText("main");
         window->api_key()->setText("key");
         window->api_secret()->setText("secret");
         window->create();
         return window;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry and Hold for each case: running() counts this case's worker alone, and no
    // flag is left set from the case before.
    auto threads = std::make_shared<foundation::WorkerRegistry>();
    auto hold = std::make_shared<Hold>();
    QDialog* window = c.start(threads, hold);
    // Without this the window could be deleted before its worker had reached the blocking call,
    // and the timing would prove nothing.
    hold->wait_entered();
    // This fatal check stands before the watchdog starts: leaving the test with a joinable
    // std::thread would terminate the program.
    ASSERT_EQ(threads->running(), 1u);
    // The worker is held: a window that waited for it would take the 3 s until
    // the watchdog lets it go.
    std::thread watchdog([hold] {
      std::unique_lock lock(hold->mutex);
      hold->cv.wait_for(lock, std::chrono::seconds(3), [&] { return hold->open; });
      hold->open = true;
      hold->cv.notify_all();
    });
    const auto before = Clock::now();
    delete window;
    const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
    // A delete that waited would measure about 3 s against this 1 s limit, while the gap leaves
    // room for a slow machine.
    EXPECT_LT(seconds, 1.0);
    {
      std::lock_guard lock(hold->mutex);
      EXPECT_FALSE(hold->returned);  // still running after the window went
    }
    // Wakes the watchdog as well as the worker, so the join below need not sit out the 3 s.
    hold->release();
    watchdog.join();
    threads->stop();  // what the main window does when it goes
    // Runs after stop(), so that a result the worker queued for the event loop has its chance to
    // arrive before the counters are read.
    test::drain_events();
    EXPECT_TRUE(hold->returned);
  }
  // Every result was dropped: no box, no stored account.
  EXPECT_EQ(settings_boxes, 0);
  EXPECT_TRUE(script.boxes.empty()) << script.last().title;
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(store.list().empty());
}

// The counterpart of the test above: with the window still open the same kind of held call must
// produce its box, so the zero counts there mean dropped results, not a path that never reports.
TEST(DialogWorkers, AnOpenWindowStillGetsItsResult) {
  auto threads = std::make_shared<foundation::WorkerRegistry>();
  auto hold = std::make_shared<Hold>();
  test::ScriptedPrompts script;
  // Declared last and so destroyed first, while the prompts and the registry it was given still
  // exist.
  RoleProvidersDialog dialog(Json::object(), held_request(hold), script.prompts(), {}, nullptr, threads);
  dialog.field("ai1", "model")->setText("m1");
  dialog.field("ai1", "base_url")->setText("https://ai.example.com");
  dialog.field("ai1", "api_key")->setText("k1");
  dialog.test_role("ai1");
  // May run before the worker enters the hold; `open` stays true, so the order does not matter.
  hold->release();
  // The worker ends first, then the events are drained; the other way round its result could be
  // queued after the drain and missed.
  dialog.join_workers();
  test::drain_events();
  // Fatal, because the next line reads the last box and needs one to be there.
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.last().title, "高级接口测试成功");
  EXPECT_TRUE(dialog.test_button("ai1")->isEnabled());
}

}  // namespace
}  // namespace qv::operator_ui
