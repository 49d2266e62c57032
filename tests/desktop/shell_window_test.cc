// The shell's windows in a real web engine: what the pages may and may not do, the policy as the
// engine enforces it, the keychain, the boot-error page and links from a second process.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "desktop/shell/asset_table.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/deep_links.h"
#include "desktop/shell/scheme_handler.h"
#include "desktop/shell/shell.h"
#include "testing/support/http_test_server.h"
#include "testing/support/temp_dir.h"

namespace ostrel::desktop {
namespace {

// Creates the one QApplication that the tests in this process share: the static's initialiser runs
// on the first call and later calls do nothing. The scheme is registered first because Qt
// WebEngine takes custom schemes only before the application object exists.
void StartApplication() {
  static QApplication* application = [] {
    RegisterAssetScheme();
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so all three
    // are static rather than locals of the lambda.
    static int argc = 1;
    static char name[] = "desktop_window_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // kept to the end: the engine dislikes a second one
  }();
  (void)application;
}

// Spins the event loop until `done` holds, for at most 20 seconds.
bool Eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns without running
  // any events. The limit is checked only between calls: a condition that itself waits, as one
  // calling Value does, can stretch the total past 20 seconds.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 20000) return false;
    // Each turn runs events for about 20 ms. A plain sleep would hold up the page callbacks and
    // window events that the conditions wait for.
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The value of a page's expression, awaited if it is a promise, as JSON: {"ok":…, "value":…}.
QJsonObject Await(QWebEnginePage& page, const QString& expression) {
  // runJavaScript cannot hand back a promise's result, so the page stores the outcome in
  // window.__answer and the loop below polls it. Clearing it first keeps the answer of an earlier
  // call from being taken for this one. Evaluating the expression inside then() turns a
  // synchronous throw into a rejection as well.
  page.runJavaScript("window.__answer = undefined; Promise.resolve().then(() => (" + expression +
                     ")).then(v => { window.__answer = JSON.stringify({ok: true, value: v}); }, "
                     "e => { window.__answer = JSON.stringify({ok: false, value: String(e)}); });");
  QJsonObject answer;
  const bool answered = Eventually([&] {
    bool got = false;
    page.runJavaScript("window.__answer", [&](const QVariant& value) {
      // While the promise is pending, window.__answer is undefined and arrives as an invalid
      // variant, so nothing is stored and the outer wait asks again.
      if (value.isValid() && !value.toString().isEmpty()) {
        answer = QJsonDocument::fromJson(value.toString().toUtf8()).object();
      }
      got = true;
    });
    // The callback arrives through the event loop and writes to `got` and `answer` by reference,
    // so this turn waits for it before its locals go away.
    Eventually([&] { return got; });
    // A settled answer holds at least "ok", so an empty object can only mean that none has come
    // yet.
    return !answer.isEmpty();
  });
  EXPECT_TRUE(answered) << expression.toStdString();
  return answer;
}

// For expressions expected to succeed. The check does not stop the test: after a rejection the
// error's text is returned as the value. A JavaScript null comes back equal to QJsonValue(),
// whereas undefined loses its "value" key in the JSON and comes back as an undefined QJsonValue,
// which is not equal to it.
QJsonValue Value(QWebEnginePage& page, const QString& expression) {
  const QJsonObject answer = Await(page, expression);
  EXPECT_TRUE(answer["ok"].toBool())
      << expression.toStdString() << ": " << answer["value"].toString().toStdString();
  return answer["value"];
}

// The counterpart of Value for expressions expected to fail. The text is String(e), which for an
// Error object would begin with "Error: "; the exact texts compared below therefore also require
// the rejection to be a plain string.
QString Rejection(QWebEnginePage& page, const QString& expression) {
  const QJsonObject answer = Await(page, expression);
  EXPECT_FALSE(answer["ok"].toBool()) << expression.toStdString();
  return answer["value"].toString();
}

// Gives each test a running application and its own data folder. Tests build their shells through
// NewShell, and two shells built in one test share that folder.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() { StartApplication(); }

  // A shell with both windows created, hidden, their pages loaded and their bridges up.
  std::unique_ptr<Shell> NewShell() {
    auto shell = std::make_unique<Shell>(BuiltInAssets(), data_.path(), std::vector<std::string>{});
    shell->CreateWindows();
    for (const char* label : {"main", "boot-error"}) {
      QWebEnginePage& page = *shell->page(label);
      // A page that has not begun to navigate is not loading either, so the address must have
      // reached the app scheme too. The version call then has to be answered before the test goes
      // on.
      EXPECT_TRUE(Eventually([&] { return page.url().scheme() == "app" && !page.isLoading(); }));
      EXPECT_EQ(Value(page, "window.__OSTREL__.app.getVersion()"), "0.1.0") << label;
    }
    return shell;
  }

  test::TempDir data_;
};

TEST_F(WindowTest, BothWindowsStartHiddenAndShowingOneHidesTheOther) {
  auto shell = NewShell();
  EXPECT_FALSE(shell->OnScreen("main"));
  EXPECT_FALSE(shell->OnScreen("boot-error"));
  // Asked of the page itself, since the engine must also treat the page as hidden, not just the
  // widget.
  EXPECT_EQ(Value(*shell->page("main"), "document.visibilityState"), "hidden");

  shell->ShowWindow("main");
  ASSERT_TRUE(Eventually([&] { return shell->OnScreen("main"); }));
  EXPECT_EQ(Value(*shell->page("main"), "document.visibilityState"), "visible");
  shell->ShowWindow("boot-error");
  ASSERT_TRUE(Eventually([&] { return shell->OnScreen("boot-error"); }));
  EXPECT_FALSE(shell->OnScreen("main"));
  EXPECT_FALSE(shell->window("main")->isVisible());
  EXPECT_EQ(Value(*shell->page("main"), "document.visibilityState"), "hidden");
  EXPECT_EQ(shell->window("main")->minimumSize(), QSize(980, 640));
  EXPECT_EQ(shell->window("boot-error")->windowTitle(), QString::fromUtf8("OSTREL — boot failed"));

  // Closing the window that shows ends the application, though the other still exists hidden.
  EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_TRUE(shell->window("boot-error")->testAttribute(Qt::WA_QuitOnClose));
  EXPECT_TRUE(shell->window("main")->testAttribute(Qt::WA_QuitOnClose));
}

TEST_F(WindowTest, PagesGetOnlyGrantedFacilityCommands) {
  auto shell = NewShell();
  for (const char* label : {"main", "boot-error"}) {
    QWebEnginePage& page = *shell->page(label);
    EXPECT_EQ(Rejection(page, "__OSTREL__.invoke('plugin:window|set_title', {title: 'x'})"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(Rejection(page, "__OSTREL__.invoke('plugin:shell|spawn', {program: 'sh'})"),
              "Command plugin:shell|spawn not allowed by ACL");
    // The updater's interface is there, and refused: the shell alone updates itself.
    for (const auto& [method, command] : {std::pair{"check", "check"},
                                          {"download", "download"},
                                          {"install", "install"},
                                          {"downloadAndInstall", "download_and_install"}}) {
      // The method is the name in the page's interface and the command is what the refusal names.
      // They differ only in the last pair: downloadAndInstall() is refused as
      // plugin:updater|download_and_install.
      EXPECT_EQ(Rejection(page, QString("__OSTREL__.updater.%1()").arg(method)),
                QString("Command plugin:updater|%1 not allowed by ACL").arg(command));
    }
    // A granted command for contrast: it answers with the title of the window that the asking page
    // belongs to.
    EXPECT_EQ(Value(page, "__OSTREL__.window.title()"), shell->window(label)->windowTitle());
    EXPECT_EQ(Rejection(page, "__OSTREL__.invoke('plugin:menu|new')"),
              "unsupported: plugin:menu|new");
    EXPECT_EQ(Rejection(page, "__OSTREL__.shell.open('file:///etc/passwd')"),
              "only http, https, mailto and tel addresses may be opened");
  }
}

TEST_F(WindowTest, TheFacilitiesThatTheConsoleUsesWork) {
  auto shell = NewShell();
  QWebEnginePage& main = *shell->page("main");
  QWebEnginePage& boot_error = *shell->page("boot-error");

  // Events between windows reach only their listeners.
  Value(main, "__OSTREL__.event.listen('hello', e => { window.heard = e.payload; }).then(() => 1)");
  // Value returned only after listen's promise had settled, so the listener is in place before the
  // event is sent. The other order could lose the event.
  Value(boot_error, "__OSTREL__.event.emitTo('main', 'hello', {n: 1})");
  ASSERT_TRUE(
      Eventually([&] { return Value(main, "JSON.stringify(window.heard)") == "{\"n\":1}"; }));

  // The supervision event under its name and under its binding's name.
  Value(main,
        "Promise.all([__OSTREL__.event.listen('supervision-changed', e => {"
        "  window.by_name = e.payload; }),"
        " __OSTREL__.events.supervisionChanged.listen(e => { window.by_binding = e.payload; })])"
        ".then(() => 1)");
  shell->Emit("supervision-changed", R"({"state":{"kind":"down","sidecar":"gateway"}})");
  // Until both listeners have heard the event, the missing entries are written as null, for
  // example [null,null], so the comparison holds only once both payloads have arrived.
  ASSERT_TRUE(Eventually([&] {
    return Value(main, "JSON.stringify([window.by_name, window.by_binding])") ==
           R"([{"state":{"kind":"down","sidecar":"gateway"}},)"
           R"({"state":{"kind":"down","sidecar":"gateway"}}])";
  }));

  // Autostart through the desktop's autostart folder.
  EXPECT_EQ(Value(main, "__OSTREL__.autostart.isEnabled()"), false);
  Value(main, "__OSTREL__.autostart.enable()");
  EXPECT_EQ(Value(main, "__OSTREL__.autostart.isEnabled()"), true);
  // Switching it off again also leaves autostart as the first check expects to find it.
  Value(main, "__OSTREL__.autostart.disable()");
  EXPECT_EQ(Value(main, "__OSTREL__.autostart.isEnabled()"), false);

  // A cancelled folder dialog answers null.
  main.runJavaScript(
      "window.picked = 'pending'; __OSTREL__.dialog.open({directory: true})"
      ".then(p => { window.picked = p; })");
  // The script was started without Await, because its promise settles only when the dialog closes,
  // and the dialog is closed from here.
  QWidget* dialog = nullptr;
  ASSERT_TRUE(Eventually([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->inherits("QFileDialog") && widget->isVisible()) dialog = widget;
    }
    return dialog != nullptr;
  }));
  // The dialog is held as a plain QWidget, so its reject slot is called by name.
  QMetaObject::invokeMethod(dialog, "reject");
  // The marker 'pending' tells a dialog still unanswered from one that answered null.
  ASSERT_TRUE(Eventually([&] { return Value(main, "window.picked") != "pending"; }));
  EXPECT_EQ(Value(main, "window.picked"), QJsonValue());
}

TEST_F(WindowTest, APageThatLeftTheShellsOriginLosesEveryCommand) {
  auto shell = NewShell();
  QWebEnginePage& page = *shell->page("main");
  // The channel survives this navigation, which the navigation check never sees.
  page.runJavaScript("location = 'about:blank'");
  ASSERT_TRUE(Eventually([&] { return page.url() == QUrl("about:blank") && !page.isLoading(); }));
  const QJsonObject answer = Await(page, "__OSTREL__.invoke('secret_get', {key: 'k'})");
  EXPECT_FALSE(answer["ok"].toBool());
  EXPECT_EQ(answer["value"].toString(), "Command secret_get not allowed by ACL");

  // Content from elsewhere, whatever way it arrived.
  QWebEnginePage foreign;
  foreign.setHtml("<p>elsewhere</p>", QUrl("https://example.com/"));
  ASSERT_TRUE(Eventually([&] { return !foreign.isLoading(); }));
  // The bridge gets the label "main" and a real shell, so the page's address is what sets it apart
  // from the main window's own. Even the title command, which the shell's pages may use, must be
  // refused here.
  Bridge bridge("main", foreign, *shell);
  std::vector<std::pair<bool, QString>> answers;
  QObject::connect(&bridge, &Bridge::answered,
                   [&](int, bool ok, const QString& json) { answers.emplace_back(ok, json); });
  bridge.invoke(1, "boot_failures", "{}");
  bridge.invoke(2, "plugin:window|title", "{}");
  ASSERT_TRUE(Eventually([&] { return answers.size() == 2; }));
  // Answers are JSON text, so a refusal is a quoted string with the quotes as part of it. The
  // indexes rely on the answers coming in the order of the calls.
  EXPECT_EQ(answers[0], std::pair(false, QString("\"Command boot_failures not allowed by ACL\"")));
  EXPECT_EQ(answers[1],
            std::pair(false, QString("\"Command plugin:window|title not allowed by ACL\"")));
}

TEST_F(WindowTest, ThePolicyAdmitsTheDaemonAndNothingElse) {
  std::atomic<int> gateway_requests = 0;
  auto daemon = test::HttpTestServer::Start(
      [](const test::HttpRequestSeen&) {
        // A 1 × 1 transparent GIF.
        static const char kGif[] =
            "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00"
            "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";
        // The length is given because the image contains zero bytes: built from the pointer alone,
        // the string would end after 7 bytes. The 1 taken off is the literal's closing zero.
        return test::HttpReply{.headers = {{"content-type", "image/gif"}},
                               .body = std::string(kGif, sizeof kGif - 1)};
      },
      3030);
  ASSERT_TRUE(daemon) << daemon.error().text();
  auto gateway = test::HttpTestServer::Start(
      [&](const test::HttpRequestSeen&) {
        ++gateway_requests;
        return test::HttpReply{};
      },
      3032);
  ASSERT_TRUE(gateway) << gateway.error().text();

  auto shell = NewShell();
  // The violation listener goes in before anything is tried. An inline script that is admitted
  // runs as soon as it is appended, so window.ran is final by the next statement. The 100 ms at
  // the end leave time for violation events still queued.
  const QJsonValue seen = Value(*shell->page("main"), R"((async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation',
                              e => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
    let gateway = 'answered';
    try { await fetch('http://127.0.0.1:3032/api/health'); } catch (e) { gateway = 'blocked'; }
    window.ran = 'no';
    const script = document.createElement('script');
    script.textContent = 'window.ran = "yes"';
    document.head.appendChild(script);
    const load = src => new Promise(done => {
      const image = new Image();
      image.onload = () => done('loaded');
      image.onerror = () => done('refused');
      image.src = src;
    });
    const daemon = await load('http://127.0.0.1:3030/artifact.gif');
    const daemon_by_name = await load('http://localhost:3030/artifact.gif');
    const other = await load('http://127.0.0.1:3032/artifact.gif');
    await new Promise(done => setTimeout(done, 100));
    return {gateway, inline: window.ran, daemon, daemon_by_name, other, violations};
  })())");
  EXPECT_EQ(seen["gateway"], "blocked");
  EXPECT_EQ(seen["inline"], "no");
  EXPECT_EQ(seen["daemon"], "loaded");
  EXPECT_EQ(seen["daemon_by_name"], "loaded");
  EXPECT_EQ(seen["other"], "refused");
  // This server sends no image, so "refused" alone would not prove that the policy acted, and a
  // fetch can fail after its request went out. A count of zero shows that neither request left the
  // page.
  EXPECT_EQ(gateway_requests.load(), 0);
  QStringList violations;
  for (const auto& v : seen["violations"].toArray()) violations << v.toString();
  // Looked up one by one rather than as a whole list, since the refused image may report a
  // violation of its own.
  EXPECT_TRUE(violations.contains("connect-src http://127.0.0.1:3032/api/health"))
      << violations.join(", ").toStdString();
  EXPECT_TRUE(violations.contains("script-src-elem inline")) << violations.join(", ").toStdString();
}

TEST_F(WindowTest, SecretsLiveInTheKeychainAcrossShells) {
  {
    // The inner block destroys this shell before the next is built, so the value read later cannot
    // come from the first shell's memory.
    auto shell = NewShell();
    QWebEnginePage& page = *shell->page("main");
    EXPECT_EQ(Value(page, "__OSTREL__.invoke('secret_get', {key: 'ostrel.test'})"), QJsonValue());
    EXPECT_EQ(Value(page, "__OSTREL__.invoke('secret_set', {key: 'ostrel.test', value: 's3cr3t'})"),
              QJsonValue());
    EXPECT_EQ(Rejection(page, "__OSTREL__.invoke('secret_set', {key: 'ostrel.test'})"),
              "the argument \"value\" must be a string");
  }
  auto shell = NewShell();
  QWebEnginePage& page = *shell->page("boot-error");  // open to both windows alike
  EXPECT_EQ(Value(page, "__OSTREL__.invoke('secret_get', {key: 'ostrel.test'})"), "s3cr3t");
  EXPECT_EQ(Value(page, "__OSTREL__.invoke('secret_delete', {key: 'ostrel.test'})"), QJsonValue());
  // Deleting a key that is already gone succeeds with null as well.
  EXPECT_EQ(Value(page, "__OSTREL__.invoke('secret_delete', {key: 'ostrel.test'})"), QJsonValue());
  EXPECT_EQ(Value(page, "__OSTREL__.invoke('secret_get', {key: 'ostrel.test'})"), QJsonValue());
}

TEST_F(WindowTest, TheBootErrorPageReadsTheFailuresWhenShownAndShowsThemAsText) {
  auto shell = NewShell();
  // The readout captures this string by reference, so assigning to it later changes what the next
  // read returns without setting the readout again.
  std::string failures = "[]";
  shell->SetSupervisionReadout({.boot_failures = [&] { return failures; },
                                .supervision_state = [] { return std::string("{}"); }});
  QWebEnginePage& page = *shell->page("boot-error");
  EXPECT_EQ(Value(page, "document.querySelectorAll('.failure').length"), 0);

  // Recorded after the page loaded, as a sidecar that never answers is.
  failures = R"([{"name":"ostrel-daemon","reason":"<b>no</b> healthy & co","stderr":[]},
                 {"name":"ostrel-gateway","reason":"r","stderr":["\u001b[31mred\u001b[0m","<i>x</i>"]}])";
  shell->ShowWindow("boot-error");
  ASSERT_TRUE(
      Eventually([&] { return Value(page, "document.querySelectorAll('.failure').length") == 2; }));
  EXPECT_EQ(Value(page, "document.querySelector('.reason').textContent"), "<b>no</b> healthy & co");
  // The markup in the reason and in stderr must not have become elements; the texts compared
  // around this line show it kept as literal characters.
  EXPECT_EQ(Value(page, "document.querySelectorAll('.failure b, .failure i').length"), 0);
  // The first failure has no stderr and shows the placeholder. The second one's two lines are
  // joined by a newline, with the colour codes around "red" removed and the <i> tags kept as text.
  EXPECT_EQ(Value(page, "[...document.querySelectorAll('pre')].map(p => p.textContent).join('|')"),
            "sem stderr capturado|red\n<i>x</i>");
}

TEST_F(WindowTest, ALinkGivenToASecondProcessReachesTheRunningPage) {
  auto shell = NewShell();
  LinkReceiver receiver(
      [&](std::vector<std::string> links) { shell->DeliverLinks(std::move(links)); });
  // Listening has to begin before the second process starts, or it would find nobody to hand its
  // links to.
  ASSERT_TRUE(receiver.Listen());
  QWebEnginePage& page = *shell->page("main");
  Value(
      page,
      "__OSTREL__.deepLink.onOpenUrl(urls => { window.links = (window.links || []).concat(urls); })"
      ".then(() => true)");

  // From a copy: were the hand-over to fail, that shell's sweep would find no sidecar of others.
  const QString program = QString::fromStdString(data_ / "ostrel_desktop");
  ASSERT_TRUE(QFile::copy(QCoreApplication::applicationDirPath() + "/ostrel_desktop", program));
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcess second;
  // Three arguments go in and two links are expected out, in the same order: the option between
  // them is dropped.
  second.start(program, {"ostrel://auth/callback?code=1", "--ignored", "ostrel://second"});
  // This wait does not run the event loop, so the page can show the links only once Eventually
  // runs it below.
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  ASSERT_TRUE(Eventually([&] { return Value(page, "(window.links || []).length") == 2; }));
  EXPECT_EQ(Value(page, "window.links.join(' ')"), "ostrel://auth/callback?code=1 ostrel://second");
}

}  // namespace
}  // namespace ostrel::desktop
