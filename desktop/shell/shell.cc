#include "desktop/shell/shell.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QWindow>
#include <QtQuick/QQuickWindow>
#include <QtQuickWidgets/QQuickWidget>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <optional>

#include "base/embedded_file.h"
#include "base/log.h"
#include "desktop/platform/platform.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/commands.h"
#include "desktop/shell/config.h"
#include "desktop/shell/page_origin.h"
#include "desktop/shell/scheme_handler.h"

namespace ostrel::desktop {

std::span<const EmbeddedFile> PageScripts();  // bridge.js, built in

namespace {

Logger ShellLog() { return Log().Sub("shell"); }

// A page that stays on the shell's own origin: navigations elsewhere, new windows and the
// engine's permission prompts are all refused.
class ShellPage : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, std::string label, QObject* parent)
      : QWebEnginePage(profile, parent), label_(std::move(label)) {
    connect(this, &QWebEnginePage::newWindowRequested,
            [](QWebEngineNewWindowRequest&) { /* not accepted: no window opens */ });
    connect(this, &QWebEnginePage::featurePermissionRequested,
            [this](const QUrl& origin, Feature feature) {
              setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    if (IsPageOrigin(url)) return true;
    ShellLog().Warn(
        "navigation refused",
        {{"window", label_}, {"url", url.toString().toStdString()}, {"mainFrame", main_frame}});
    return false;
  }

  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override {
    ShellLog().Write(level == ErrorMessageLevel ? LogLevel::kWarn : LogLevel::kDebug,
                     "page console",
                     {{"window", label_},
                      {"message", message.toStdString()},
                      {"source", source.toStdString()},
                      {"line", line}});
  }

 private:
  const std::string label_;
};

// Whether `picture` is one colour all over, as the engine's view is before the page's drawing has
// reached it.
bool OneColour(const QPixmap& picture) {
  const QImage image = picture.toImage().convertToFormat(QImage::Format_RGB32);
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    if (std::any_of(row, row + image.width(), [first](QRgb pixel) { return pixel != first; })) {
      return false;
    }
  }
  return true;
}

// Calls `done` with a picture of `view` once its page has drawn three frames from now and that
// drawing has reached the view, or after a second at most. The page counts its frames a few
// milliseconds before the view receives them, so the view is looked at too: while it is still one
// colour, the drawing has not arrived. The counting runs in a world of its own, out of the page's
// sight.
void AwaitDrawing(QWebEngineView& view, std::function<void(QPixmap)> done) {
  constexpr int kFrames = 3;
  constexpr int kPollMs = 16;
  constexpr int kMostMs = 1000;
  QWebEnginePage& page = *view.page();
  page.runJavaScript(
      QStringLiteral("window.ostrelFrames = 0; (function count() {"
                     "  if (++window.ostrelFrames < %1) requestAnimationFrame(count);"
                     "})();")
          .arg(kFrames),
      QWebEngineScript::ApplicationWorld);
  struct Wait {
    std::function<void(QPixmap)> done;
    QElapsedTimer since;
  };
  auto wait = std::make_shared<Wait>(Wait{std::move(done), {}});
  wait->since.start();
  auto* poll = new QTimer(&page);
  QPointer<QWebEngineView> shown_view = &view;
  auto end = [wait, shown_view, poll = QPointer<QTimer>(poll)](std::optional<QPixmap> picture) {
    if (!wait->done || !shown_view) return;
    if (!picture) picture = shown_view->grab();
    std::exchange(wait->done, nullptr)(*std::move(picture));
    if (poll) poll->deleteLater();
  };
  QObject::connect(poll, &QTimer::timeout, &page, [&page, wait, shown_view, end] {
    if (wait->since.elapsed() > kMostMs) return end(std::nullopt);
    page.runJavaScript(QStringLiteral("window.ostrelFrames"), QWebEngineScript::ApplicationWorld,
                       [wait, shown_view, end](const QVariant& frames) {
                         if (!wait->done || !shown_view || frames.toInt() < kFrames) return;
                         QPixmap picture = shown_view->grab();
                         if (!OneColour(picture)) end(std::move(picture));
                       });
  });
  poll->start(kPollMs);
}

// qwebchannel.js and the bridge in one closure, so that neither leaves a global behind but the
// bridge's own object.
QString InjectedScript(const std::string& label) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  channel.open(QIODevice::ReadOnly);
  std::string_view bridge;
  for (const EmbeddedFile& file : PageScripts()) {
    if (file.path == "bridge.js") bridge = file.content;
  }
  return "(function () {\nvar OSTREL_WINDOW_LABEL = " +
         QString::fromStdString(JsonText(QJsonValue(QString::fromStdString(label)))) + ";\n" +
         QString::fromUtf8(channel.readAll()) + "\n" +
         QString::fromUtf8(bridge.data(), static_cast<qsizetype>(bridge.size())) + "\n})();\n";
}

}  // namespace

struct Shell::Window {
  static constexpr int kMostCoveredMs = 1000;

  std::unique_ptr<QWidget> widget;
  QWebEngineView* view = nullptr;  // owned by widget
  ShellPage* page = nullptr;       // owned by view
  std::unique_ptr<QWebChannel> channel;
  std::unique_ptr<Bridge> bridge;
  bool overlay_title_bar = false;
  bool drawn_before_shown = false;
  QPointer<QLabel> cover;  // owned by widget
  // Counts shows and hides, so that a show still waiting for the page's frames can tell that a
  // later call overtook it.
  int generation = 0;

  // Shows the window and then calls `shown`. A window that is to be drawn before it is shown
  // first becomes visible to the engine alone (Qt::WA_DontShowOnScreen), and goes on screen once
  // its page's drawing has reached the view, or after a second at most: the page learns that it
  // is visible as before, and the window's first frame on screen is the page's own, never the
  // engine's empty one.
  void Show(std::function<void()> shown) {
    const int show = ++generation;
    if (!drawn_before_shown) {
      widget->show();
      shown();
      return;
    }
    widget->setAttribute(Qt::WA_DontShowOnScreen, true);
    widget->show();
    AwaitDrawing(*view, [this, show, shown = std::move(shown)](QPixmap picture) {
      if (show != generation) return;
      CoverWith(std::move(picture));
      widget->setAttribute(Qt::WA_DontShowOnScreen, false);
      widget->winId();
      // Hiding and showing again would throw the page's drawing away; mapping the native window
      // puts it on screen as it is.
      if (QWindow* native = widget->windowHandle()) native->setVisible(true);
      UncoverOnceComposed();
      shown();
    });
  }

  // The engine composes the page into a window only once that window is on screen, a few frames
  // after it is mapped; until then the window would be white. For those frames `picture`, the
  // page as it was drawn off screen, lies over the view. It lets the mouse through.
  void CoverWith(QPixmap picture) {
    delete cover;
    cover = new QLabel(widget.get());
    cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    cover->setPixmap(std::move(picture));
    cover->setGeometry(view->geometry());
    cover->show();
    cover->raise();
  }

  // Takes the picture away once the engine has composed the page on screen, or after a second.
  void UncoverOnceComposed() {
    QPointer<QLabel> shown_cover = cover;
    auto uncover = [shown_cover] {
      if (shown_cover) shown_cover->deleteLater();
    };
    QTimer::singleShot(kMostCoveredMs, shown_cover, uncover);
    auto* engine_view = qobject_cast<QQuickWidget*>(view->focusProxy());
    if (!engine_view || !engine_view->quickWindow()) return;
    // The picture goes only after the composed frame has reached the window, hence the turn of
    // the event loop after the render.
    QObject::connect(
        engine_view->quickWindow(), &QQuickWindow::afterRendering, shown_cover,
        [uncover] { QTimer::singleShot(0, uncover); }, Qt::SingleShotConnection);
  }

  void Hide() {
    ++generation;
    widget->hide();
    widget->setAttribute(Qt::WA_DontShowOnScreen, false);
  }

  bool OnScreen() const {
    return widget->isVisible() && !widget->testAttribute(Qt::WA_DontShowOnScreen);
  }

  ~Window() {
    // The channel refers to the bridge, and the bridge to the page.
    if (channel && bridge) channel->deregisterObject(bridge.get());
    channel.reset();
    widget.reset();
    bridge.reset();
  }
};

Shell::Shell(const AssetTable& assets, const std::filesystem::path& data_directory,
             std::vector<std::string> start_links)
    : assets_(assets), keychain_(std::string(kIdentifier)), start_links_(std::move(start_links)) {
  profile_ = new QWebEngineProfile(QStringLiteral("ostrel"));
  const QString storage = QString::fromStdString((data_directory / "webview").string());
  profile_->setPersistentStoragePath(storage);
  profile_->setCachePath(storage + "/cache");
  scheme_handler_ =
      std::make_unique<AssetSchemeHandler>(assets_, std::string(kContentSecurityPolicy));
  profile_->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()),
                                    scheme_handler_.get());
}

Shell::~Shell() {
  windows_.clear();
  delete profile_;
}

void Shell::CreateWindows() {
  for (const WindowConfig& config : kWindows) {
    auto window = std::make_unique<Window>();
    const std::string label(config.label);
    window->widget = std::make_unique<QWidget>();
    window->widget->setWindowTitle(
        QString::fromUtf8(config.title.data(), static_cast<qsizetype>(config.title.size())));
    window->widget->resize(config.inner_size.width, config.inner_size.height);
    if (config.minimum_size) {
      window->widget->setMinimumSize(config.minimum_size->width, config.minimum_size->height);
    }
    window->overlay_title_bar = config.overlay_title_bar;
    auto* layout = new QVBoxLayout(window->widget.get());
    layout->setContentsMargins(0, 0, 0, 0);
    window->view = new QWebEngineView(window->widget.get());
    layout->addWidget(window->view);
    window->page = new ShellPage(profile_, label, window->view);
    window->view->setPage(window->page);

    QWebEngineSettings* settings = window->page->settings();
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);

    QWebEngineScript script;
    script.setName(QStringLiteral("ostrel-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(InjectedScript(label));
    window->page->scripts().insert(script);

    window->bridge = std::make_unique<Bridge>(label, *window->page, *this);
    window->channel = std::make_unique<QWebChannel>();
    window->channel->registerObject(QStringLiteral("shell"), window->bridge.get());
    window->page->setWebChannel(window->channel.get());

    window->page->load(PageUrl(config.page));
    window->drawn_before_shown = config.drawn_before_shown;
    windows_[label] = std::move(window);
  }
}

QWidget* Shell::window(const std::string& label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second->widget.get();
}

QWebEnginePage* Shell::page(const std::string& label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second->page;
}

QWidget* Shell::WindowOf(const Bridge& bridge) const { return window(bridge.label()); }

bool Shell::OnScreen(const std::string& label) const {
  auto found = windows_.find(label);
  return found != windows_.end() && found->second->OnScreen();
}

void Shell::ShowWindow(const std::string& label) {
  QMetaObject::invokeMethod(this, [this, label] {
    auto shown = windows_.find(label);
    for (auto& [other, window] : windows_) {
      if (other != label) window->Hide();
    }
    if (shown == windows_.end()) {
      ShellLog().Error("no window with this label in the application's configuration",
                       {{"window", label}});
      return;
    }
    Window& window = *shown->second;
    window.Show([this, &window] {
      if (window.overlay_title_bar) {
        platform::UseOverlayTitleBar(*window.widget, kTrafficLightPosition.width,
                                     kTrafficLightPosition.height);
      }
      window.widget->raise();
      window.widget->activateWindow();
    });
  });
}

void Shell::Emit(const std::string& event, const std::string& payload_json,
                 std::optional<std::string> target) {
  QMetaObject::invokeMethod(this, [this, event, payload_json, target] {
    for (auto& [label, window] : windows_) {
      if (!target || *target == label) window->bridge->Deliver(event, payload_json);
    }
  });
}

void Shell::DeliverLinks(std::vector<std::string> links) {
  if (links.empty()) return;
  QJsonArray list;
  for (const std::string& link : links) list.append(QString::fromStdString(link));
  Emit("deep-link://new-url", JsonText(list));
}

void Shell::RequestExit(int status, bool restart) {
  QMetaObject::invokeMethod(this, [this, status, restart] {
    restart_requested_ = restart_requested_ || restart;
    QCoreApplication::exit(status);
  });
}

void Shell::SetSupervisionReadout(SupervisionReadout readout) { supervision_ = std::move(readout); }

}  // namespace ostrel::desktop
